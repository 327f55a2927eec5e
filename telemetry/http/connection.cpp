#include "telemetry/http/connection.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "telemetry/error_text.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/request_parser.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::beast::error_code;

// Replies waiting for a pipelining client are sent together once this much has gathered, or
// when no further request is complete in the input.
constexpr std::size_t kOutputBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

std::string sockAddressText(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(fd, sa, &length) : ::getsockname(fd, sa, &length);
  return rc == 0 ? peerAddressText(sa, length) : std::string();
}

// Whether a request header holds a line that begins with white space: a folded field line,
// or white space before the first field. The parser would join folded lines; we refuse them,
// as a peer may read them differently. The parser is given a header only once it has ended, so
// the header is seen whole here.
bool foldsALine(std::string_view header) {
  for (std::size_t i = header.find('\n'); i != std::string_view::npos && i + 1 < header.size();
       i = header.find('\n', i + 1)) {
    if (header[i + 1] == ' ' || header[i + 1] == '\t') return true;
  }
  return false;
}

// Connections that end by the thousand free their memory in many small blocks, which the
// allocator keeps for later rather than giving back. Once enough has been freed, by any
// thread, since it was last asked, it is asked to give back what it can.
void noteFreed(std::size_t bytes) {
  constexpr std::size_t kAskEvery = 4 << 20;
  static std::atomic<std::size_t> freed{0};
  if (freed.fetch_add(bytes, std::memory_order_relaxed) + bytes < kAskEvery) return;
  freed.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

// Ends a connection that met an internal error: logs it, or rethrows it for a test.
void reportCrash(const Endpoint& endpoint) {
  if (endpoint.rethrows) throw;
  Logger& log = endpoint.log;
  try {
    throw;
  } catch (const std::exception& e) {
    log.line(std::string("http: connection ended by an internal error: ") + e.what());
  } catch (...) {
    log.line("http: connection ended by an internal error");
  }
}

// Writes as much of `bytes` as the socket takes now: how much, none when it is full, or
// nothing when the write failed.
std::optional<std::size_t> writeSome(tcp::socket& socket, std::string_view bytes) {
  error_code ec;
  const std::size_t sent = socket.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block) return 0;
  if (ec) return std::nullopt;
  return sent;
}

// What a connection waits for after it has done all it can with the bytes at hand.
enum class Next {
  kBytes,     // the peer's next bytes
  kDrain,     // room in the socket for the replies owed
  kLogWrite,  // the write of its thread's round of log lines, before its replies go out
  kEnd,       // nothing: the connection ends
};

// The bytes that a connection has received and not yet taken. Each read goes into the thread's
// read buffer and is taken from there: only what is left over when the connection must wait
// for more, such as the start of a header, moves into the connection's own buffer, which holds
// those bytes and little more. So a request that arrives whole is never copied, and a
// connection in the middle of a request holds no read-sized buffer.
class Input {
 public:
  // Reads at most `limit` bytes, no more than a read buffer's worth, of what the socket holds.
  void read(tcp::socket& socket, std::size_t limit, error_code& ec) {
    const std::size_t got =
        socket.read_some(asio::buffer(read_buffer_.data(), std::min(limit, kReadChunk)), ec);
    if (own_.size() == 0) {
      lent_ = {read_buffer_.data(), got};
      return;
    }
    own_.commit(asio::buffer_copy(own_.prepare(got), asio::buffer(read_buffer_.data(), got)));
  }

  std::string_view bytes() const {
    if (!lent_.empty()) return lent_;
    return {static_cast<const char*>(own_.data().data()), own_.size()};
  }
  std::size_t size() const { return lent_.empty() ? own_.size() : lent_.size(); }

  void consume(std::size_t count) {
    if (lent_.empty()) return own_.consume(count);
    lent_.remove_prefix(count);
  }

  // Before the connection waits: what is left of the read buffer moves into the connection's
  // own buffer, and that buffer shrinks to what it holds when it has grown far past it.
  void keepLeftOver() {
    if (!lent_.empty()) {
      own_.commit(asio::buffer_copy(own_.prepare(lent_.size()), asio::buffer(lent_)));
      lent_ = {};
    }
    if (own_.capacity() > 2 * own_.size() + kSlack) own_.shrink_to_fit();
  }

  std::size_t capacity() const { return own_.capacity(); }

  void clear() {
    lent_ = {};
    own_.clear();
  }

 private:
  static constexpr std::size_t kSlack = 1024;

  std::string_view lent_;  // in the thread's read buffer, during one readiness handler
  boost::beast::flat_buffer own_;
  static thread_local std::array<char, kReadChunk> read_buffer_;
};
thread_local std::array<char, kReadChunk> Input::read_buffer_;

class Exchange;

// A connection: its socket and peer text and, while a request or a reply is under way, the
// exchange that holds its state. Between requests it holds no exchange, so that an idle
// connection costs little more than its socket.
struct Link {
  tcp::socket socket;
  std::string peer;
  const Endpoint& endpoint;
  std::unique_ptr<Exchange> exchange = nullptr;
};

// The requests of one connection, read and answered one after the other by one state
// machine: whatever bytes have arrived, whole requests or a byte at a time, go through the same
// steps, so every framing rule is written once. Replies to pipelined requests go out together.
// Each thread keeps a few exchanges in reserve, so that serving a request reuses their buffers
// rather than allocating.
class Exchange {
 public:
  static std::unique_ptr<Exchange> take() {
    if (reserve_.empty()) return std::make_unique<Exchange>();
    std::unique_ptr<Exchange> exchange = std::move(reserve_.back());
    reserve_.pop_back();
    return exchange;
  }

  // Keeps `exchange` in reserve, emptied, unless the reserve is full or its buffers have grown
  // past what an ordinary request needs; else it is freed.
  static void giveBack(std::unique_ptr<Exchange> exchange) {
    constexpr std::size_t kKept = 16 * 1024;
    constexpr std::size_t kReserve = 4;
    const std::size_t held = exchange->heldBytes();
    if (reserve_.size() < kReserve && held <= kKept) {
      exchange->clear();
      reserve_.push_back(std::move(exchange));
      return;
    }
    exchange.reset();
    noteFreed(held + sizeof(Exchange));
  }

  // Reads what the socket holds; false when it held nothing yet.
  bool read(Link& link) {
    error_code ec;
    in_.read(link.socket, readLimit(), ec);
    if (ec == asio::error::would_block) return false;
    if (ec) inputEnded(link, ec);
    return true;
  }

  // Serves what has been read. The lines go into the round open on this thread, and the
  // replies wait for its write.
  Next serveRead(Link& link) {
    stop_ = serveInput(link);
    in_.keepLeftOver();
    return Next::kLogWrite;
  }

  // The round's lines are written: sends the replies owed, then goes on.
  Next onLogWritten(Link& link) {
    if (const std::optional<Next> next = sendOwed(link, stop_)) return settle(*next);
    return settle(advance(link));
  }

  // Sends more of the replies owed; once they are all out, advances.
  Next onWritable(Link& link) {
    const Sent sent = sendNow(link.socket);
    if (sent == Sent::kPart) return Next::kDrain;
    if (sent == Sent::kFailed) return Next::kEnd;
    return settle(advance(link));
  }

  // Between requests, with nothing owed: the connection can give its exchange back.
  bool isIdle() const { return isBetweenRequests() && out_.empty(); }

  // Moves the replies owed to the end of `into` when they are all that the connection holds
  // and it waits for its next request once they are out; false otherwise.
  bool handOverReplies(std::string& into) {
    if (stop_ != Stop::kNeedBytes || closing_ || out_.empty() || !isBetweenRequests()) {
      return false;
    }
    into.append(out_);
    out_.clear();
    return true;
  }

  // Takes on `replies`, the part of its replies that the socket did not take.
  void owe(std::string_view replies) { out_.assign(replies); }

 private:
  // No request is under way and no byte of the next one has come.
  bool isBetweenRequests() const { return phase_ == Phase::kHeader && !parser_ && in_.size() == 0; }

  // Where the request under way stands.
  enum class Phase {
    kHeader,   // reading a request line and header fields
    kBody,     // reading the body that the handler asked for
    kDiscard,  // dropping the body that the handler left unread; its reply is owed already
  };
  enum class Sent { kAll, kPart, kFailed };
  // Why serving the input stopped.
  enum class Stop { kNeedBytes, kOutputFull, kClosing };

  // Before the connection waits for `next`: the input is kept, and while a request is under
  // way the reply buffers, empty then, give back what a large reply made them hold.
  Next settle(Next next) {
    in_.keepLeftOver();
    if (next == Next::kBytes && !isIdle()) {
      if (out_.capacity() > kReadChunk) std::string().swap(out_);
      if (reply_body_.capacity() > kReadChunk && !reply_) std::string().swap(reply_body_);
    }
    return next;
  }

  // Serves what the input holds, then sends what that owes the peer.
  Next advance(Link& link) {
    for (;;) {
      Stop stop;
      {
        // The lines of the requests served here go out in one write, before any of their
        // replies: a reply that a client has received always has its line in the log.
        LogBatch lines(link.endpoint.log);
        stop = serveInput(link);
      }
      if (const std::optional<Next> next = sendOwed(link, stop)) return *next;
    }
  }

  // Sends the replies owed once serving stopped for `stop`; then what the connection waits
  // for, or nothing when it is to serve more of its input.
  std::optional<Next> sendOwed(Link& link, Stop stop) {
    const Sent sent = sendNow(link.socket);
    if (sent == Sent::kPart) return Next::kDrain;
    if (sent == Sent::kFailed || stop == Stop::kClosing) return Next::kEnd;
    if (stop == Stop::kNeedBytes) return Next::kBytes;
    return std::nullopt;
  }

  // Takes requests from the input until one needs bytes that have not come, the replies owed
  // fill a batch, or the connection is to end.
  Stop serveInput(Link& link) {
    while (!closing_) {
      if (out_.size() >= kOutputBatch) return Stop::kOutputFull;
      const bool went_on = phase_ == Phase::kHeader ? takeHeader(link) : takeBody();
      if (!went_on) return Stop::kNeedBytes;
    }
    return Stop::kClosing;
  }

  // Gives the next request's header to the parser, which takes it once it has ended, and then
  // starts the request; returns false when it needs more bytes.
  bool takeHeader(Link& link) {
    if (in_.size() == 0) return false;
    if (!parser_) parser_.emplace();
    error_code ec;
    const std::size_t used = parser_->putHeader(in_.bytes(), ec);
    if (ec == beast_http::error::need_more) {
      if (in_.size() >= kHeaderLimit) return refuse(431);
      return false;
    }
    const bool folds = foldsALine(in_.bytes().substr(0, used));
    in_.consume(used);
    if (folds) return refuse(400);
    if (ec == beast_http::error::header_limit) return refuse(431);
    if (ec || !parser_->is_header_done()) return refuse(400);
    startRequest(link);
    return true;
  }

  // Routes a request whose header is whole, and sets out how its body is read.
  void startRequest(Link& link) {
    RequestParser& parser = *parser_;
    reply_.emplace(reply_body_);
    request_.emplace(parser.method, parser.target, link.peer);
    keep_alive_ = parser.keep_alive();
    route(link, parser);
    if (const MakeBodyReader make = request_->bodyReaderMaker()) return startBody(make);
    if (parser.is_done()) return finishRequest();
    // The body was left unread. When the client waits for "100 Continue" it never sent
    // the body; otherwise it is read and dropped after the reply, within the bound.
    keep_alive_ = keep_alive_ && !parser.expect_continue && !reply_->closesConnection();
    appendReply();
    if (!keep_alive_ || parser.content_length().value_or(0) > kBodyBound) {
      closing_ = true;
      return;
    }
    parser.eager(true);
    phase_ = Phase::kDiscard;
  }

  void startBody(MakeBodyReader make) {
    RequestParser& parser = *parser_;
    if (!reader_ || reader_made_by_ != make) {
      reader_ = make();
      reader_made_by_ = make;
    }
    reader_->start();
    if (parser.content_length().value_or(0) > kBodyBound) {
      return finishBody(BodyEnd{.too_large = true});
    }
    if (parser.is_done()) return finishBody(BodyEnd{});
    // The client waits for this before it sends the body; a failed write shows in the read.
    if (parser.expect_continue) out_ += "HTTP/1.1 100 Continue\r\n\r\n";
    parser.body = reader_.get();
    parser.eager(true);
    phase_ = Phase::kBody;
  }

  // Gives body bytes to the parser; returns false when it needs more. A chunk line or the
  // trailer must end within the header limit, or it is broken framing: the parser holds such
  // a line whole, and it could otherwise grow without bound.
  bool takeBody() {
    if (in_.size() == 0) return false;
    RequestParser& parser = *parser_;
    error_code ec;
    in_.consume(parser.putBody(asio::buffer(in_.bytes()), ec));
    if (parser.is_done()) return bodyEnded({});
    if (parser.too_large) return bodyEnded("request body too large");
    if ((ec && ec != beast_http::error::need_more) || in_.size() >= kHeaderLimit) {
      return bodyEnded("malformed chunked encoding");
    }
    return false;
  }

  // The body has ended, whole when `failure` is empty.
  bool bodyEnded(std::string_view failure) {
    if (phase_ == Phase::kDiscard) {
      if (failure.empty()) return endRequest();
      closing_ = true;
      return true;
    }
    if (parser_->too_large) {
      finishBody(BodyEnd{.too_large = true});
    } else {
      body_error_ = failure;
      finishBody(BodyEnd{.error = body_error_});
    }
    return true;
  }

  // The peer has shut its sending side, or the read failed: a body under way ends with that
  // failure, and the connection ends once the replies owed are out.
  void inputEnded(Link& link, const error_code& ec) {
    if (phase_ == Phase::kBody) {
      body_error_ = ec == asio::error::eof ? std::string("unexpected EOF") : readFailure(link, ec);
      finishBody(BodyEnd{.error = body_error_});
    }
    closing_ = true;
  }

  void finishBody(const BodyEnd& end) {
    if (!end.error.empty() || end.too_large) keep_alive_ = false;
    reader_->finish(*reply_, *request_, end);
    finishRequest();
  }

  void finishRequest() {
    keep_alive_ = keep_alive_ && !reply_->closesConnection();
    appendReply();
    if (!keep_alive_) closing_ = true;
    endRequest();
  }

  bool endRequest() {
    phase_ = Phase::kHeader;
    parser_.reset();
    return true;
  }

  // The reply to a request whose header has been read: a refusal of a header that we do not
  // take, else the router's.
  void route(Link& link, const RequestParser& parser) {
    if (!headerIsSound(parser)) {
      refusal(*reply_, 400);
    } else if (parser.expect_other) {
      reply_->writeHeader(417);
      reply_->closeConnection();
    } else {
      link.endpoint.router.serve(*reply_, *request_);
    }
  }

  // The framing rules that the parser leaves to its user. Only a lone "chunked" is taken as
  // a transfer coding, and never beside a Content-Length, so that no intermediary can read
  // the body's extent differently from us.
  static bool headerIsSound(const RequestParser& parser) {
    if (!hostIsSound(parser.host, parser.version, parser.target)) return false;
    if (parser.transfer_encodings == 0) return true;
    return parser.transfer_encodings == 1 && parser.chunked_alone && !parser.content_length();
  }

  static void refusal(Reply& reply, int status) {
    reply.set("Content-Type", "text/plain; charset=utf-8");
    reply.writeHeader(status);
    std::string text = std::to_string(status);
    text.append(" ").append(reasonPhrase(status));
    reply.write(reply.keep(std::move(text)));
    reply.closeConnection();
  }

  // Answers a request that could not be parsed; the connection then ends.
  bool refuse(int status) {
    Reply reply(reply_body_);
    refusal(reply, status);
    appendWire(out_, reply, {.version = 11, .head = false, .keep_alive = false},
               std::time(nullptr));
    closing_ = true;
    return true;
  }

  void appendReply() {
    const Framing framing{
        .version = parser_->version, .head = parser_->method == "HEAD", .keep_alive = keep_alive_};
    appendWire(out_, *reply_, framing, std::time(nullptr));
    reply_.reset();
    request_.reset();
  }

  // How much one read may bring: a chunk, and never past the header limit, which bounds a
  // header and a chunk line alike.
  std::size_t readLimit() const {
    return std::min(kReadChunk, kHeaderLimit - std::min(in_.size(), kHeaderLimit - 1));
  }

  std::string readFailure(Link& link, const error_code& ec) const {
    return "read tcp " + sockAddressText(link.socket.native_handle(), false) + "->" + link.peer +
           ": read: " + systemReason(ec.value());
  }

  // Writes as much of the replies owed as the socket takes now; the rest stays in the output.
  // A failed write ends the connection, unreported.
  Sent sendNow(tcp::socket& socket) {
    if (out_.empty()) return Sent::kAll;
    const std::optional<std::size_t> sent = writeSome(socket, out_);
    if (!sent) {
      out_.clear();
      return Sent::kFailed;
    }
    out_.erase(0, *sent);
    return out_.empty() ? Sent::kAll : Sent::kPart;
  }

  std::size_t heldBytes() const {
    return in_.capacity() + out_.capacity() + reply_body_.capacity() +
           (reader_ ? reader_->heldBytes() : 0);
  }

  void clear() {
    in_.clear();
    body_error_.clear();
    reply_body_.clear();
    out_.clear();
    reply_.reset();
    request_.reset();
    endRequest();
    closing_ = false;
  }

  Input in_;
  std::string body_error_;
  std::string reply_body_;
  std::string out_;  // replies owed, in order

  Phase phase_ = Phase::kHeader;
  std::optional<RequestParser> parser_;  // of the request under way
  std::optional<Reply> reply_;
  std::optional<Request> request_;
  std::unique_ptr<BodyReader> reader_;  // kept from body to body
  MakeBodyReader reader_made_by_ = nullptr;
  bool keep_alive_ = false;
  bool closing_ = false;          // the last reply owed ends the connection
  Stop stop_ = Stop::kNeedBytes;  // why serving the last read stopped

  static thread_local std::vector<std::unique_ptr<Exchange>> reserve_;
};
thread_local std::vector<std::unique_ptr<Exchange>> Exchange::reserve_;

void waitFor(std::unique_ptr<Link> link, Next next);
void goOn(std::unique_ptr<Link> link, Next next);

// The end of the stream goes out right after the last reply, ahead of the reset that the
// close sends when the peer's unread bytes remain.
void end(Link& link) {
  error_code ignored;
  link.socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (link.exchange) Exchange::giveBack(std::move(link.exchange));
}

// The connections that a thread's event loop found readable together, served one after the
// other: the lines of all their requests go out in one write, and then their replies. The
// round ends in a handler posted when it opens, which runs once the loop has run the readiness
// handlers that it had at hand, so nothing waits for a timer or for bytes still to come; a
// reply waits only for the serving of the requests that arrived beside it.
class Round {
 public:
  static Round& onThisThread() {
    thread_local Round round;
    return round;
  }

  // A batch opened and closed at once makes the thread's log buffer outlive the round, whose
  // batch may still be open when the thread ends.
  Round() { const LogBatch opened(processLogger()); }

  // Opens the round, if need be, before `link` serves what it has read into it.
  void join(Link& link) {
    Logger& log = link.endpoint.log;
    if (lines_ && logger_ != &log) writeAndSend();  // a round gathers one logger's lines
    if (!lines_) {
      lines_.emplace(log);
      logger_ = &log;
    }
    if (end_posted_) return;
    end_posted_ = true;
    asio::post(link.socket.get_executor(), [] {
      Round& round = onThisThread();
      round.end_posted_ = false;
      round.writeAndSend();
    });
  }

  // Keeps `link`, whose replies wait for the round's write. A connection that owes nothing
  // else hands its replies to the round and gives its exchange back, so that a round holds
  // no more exchanges than the connections that are in the middle of a request.
  void await(std::unique_ptr<Link> link) {
    if (link->exchange->handOverReplies(replies_)) Exchange::giveBack(std::move(link->exchange));
    owed_.push_back({std::move(link), replies_.size()});
    if (owed_.size() >= kMostConnections) writeAndSend();
  }

  // Forgets the round of a loop that an error has left.
  void drop() {
    forgetOwed();
    lines_.reset();
    end_posted_ = false;
  }

 private:
  // A round ends early once it holds this many connections, so that what it gathers stays small
  // when many connections are ready at once.
  static constexpr std::size_t kMostConnections = 16;

  // A connection whose replies wait for the round's write: those that it handed over end at
  // `replies_end` in the round's replies; else its exchange holds them.
  struct Owed {
    std::unique_ptr<Link> link;
    std::size_t replies_end;
  };

  void writeAndSend() {
    lines_.reset();
    try {
      sendAll();
    } catch (...) {
      // An error that leaves the loop leaves no connection behind, to be gone on with twice.
      forgetOwed();
      throw;
    }
    forgetOwed();
  }

  void sendAll() {
    std::size_t begin = 0;
    for (Owed& owed : owed_) {
      Link& link = *owed.link;
      const std::string_view replies(replies_.data() + begin, owed.replies_end - begin);
      begin = owed.replies_end;
      Next next = Next::kEnd;
      try {
        next = link.exchange ? link.exchange->onLogWritten(link) : send(link, replies);
      } catch (...) {
        reportCrash(link.endpoint);
        continue;
      }
      goOn(std::move(owed.link), next);
    }
  }

  void forgetOwed() {
    constexpr std::size_t kKeptReplies = 64 * 1024;
    owed_.clear();
    replies_.clear();
    if (replies_.capacity() > kKeptReplies) std::string().swap(replies_);
  }

  // Sends the replies that `link` handed over; what the socket does not take now goes into an
  // exchange, to be sent once there is room.
  static Next send(Link& link, std::string_view replies) {
    const std::optional<std::size_t> sent = writeSome(link.socket, replies);
    if (!sent) return Next::kEnd;
    if (*sent == replies.size()) return Next::kBytes;
    link.exchange = Exchange::take();
    link.exchange->owe(replies.substr(*sent));
    return Next::kDrain;
  }

  std::optional<LogBatch> lines_;
  const Logger* logger_ = nullptr;
  std::vector<Owed> owed_;
  std::string replies_;  // handed over by the connections in owed_, one after the other
  bool end_posted_ = false;
};

// The readiness handler: advances the connection over what the socket allows now, then waits
// for what it needs next.
void onReady(std::unique_ptr<Link> link, bool writable) {
  Next next = Next::kEnd;
  try {
    if (!link->exchange) link->exchange = Exchange::take();
    Exchange& exchange = *link->exchange;
    if (writable) {
      next = exchange.onWritable(*link);
    } else if (!exchange.read(*link)) {
      next = Next::kBytes;
    } else {
      Round::onThisThread().join(*link);
      next = exchange.serveRead(*link);
    }
  } catch (...) {
    return reportCrash(link->endpoint);
  }
  goOn(std::move(link), next);
}

void goOn(std::unique_ptr<Link> link, Next next) {
  if (next == Next::kEnd) return end(*link);
  if (next == Next::kLogWrite) return Round::onThisThread().await(std::move(link));
  if (link->exchange && link->exchange->isIdle()) Exchange::giveBack(std::move(link->exchange));
  waitFor(std::move(link), next);
}

void waitFor(std::unique_ptr<Link> link, Next next) {
  tcp::socket& socket = link->socket;
  const bool writable = next == Next::kDrain;
  socket.async_wait(writable ? tcp::socket::wait_write : tcp::socket::wait_read,
                    [link = std::move(link), writable](error_code ec) mutable {
                      if (!ec) onReady(std::move(link), writable);
                    });
}

// Takes over an accepted socket. Its first request has often arrived by now, so it is
// served at once; otherwise the connection waits for it.
}  // namespace

void adopt(asio::io_context& context, int fd, bool ipv6, std::string peer,
           const Endpoint& endpoint) {
  error_code ec;
  tcp::socket socket(context);
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.non_blocking(true, ec);
  onReady(std::make_unique<Link>(Link{std::move(socket), std::move(peer), endpoint}), false);
}

void serveOne(int fd, std::string peer, const Router& router) {
  asio::io_context context(1);
  const Endpoint endpoint{.router = router, .log = processLogger(), .rethrows = true};
  try {
    adopt(context, fd, false, std::move(peer), endpoint);
    context.run();
  } catch (...) {
    Round::onThisThread().drop();
    throw;
  }
}

}  // namespace telemetry::http
