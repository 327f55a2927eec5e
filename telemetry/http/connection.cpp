#include "telemetry/http/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "telemetry/error_text.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/request_parser.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::beast::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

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

std::string_view bytesOf(const boost::beast::flat_buffer& buffer, std::size_t count) {
  return {static_cast<const char*>(buffer.data().data()), count};
}

// Whether a request header holds a line that begins with white space: a folded field line,
// or white space before the first field. The parser would join folded lines; we refuse them,
// as a peer may read them differently. The parser takes a header only whole, so the header is
// seen whole here too.
bool foldsALine(std::string_view header) {
  for (std::size_t i = header.find('\n'); i != std::string_view::npos && i + 1 < header.size();
       i = header.find('\n', i + 1)) {
    if (header[i + 1] == ' ' || header[i + 1] == '\t') return true;
  }
  return false;
}

// What the header read ended with.
enum class HeaderOutcome { kRequest, kClosed, kBadRequest, kTooLarge };

void reportCrash(Logger& log, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log.line(std::string("http: connection ended by an internal error: ") + e.what());
  } catch (...) {
    log.line("http: connection ended by an internal error");
  }
}

// A connection between requests: its socket and peer text, waiting for the next bytes with
// no coroutine and no buffer, so that an idle connection costs little more than its socket.
struct Link {
  using CrashReport = void (*)(Logger& log, std::exception_ptr failure);
  tcp::socket socket;
  std::string peer;
  const Router& router;
  Logger& log;
  CrashReport on_crash;
};

// The buffers of a connection while it has work. Each thread keeps one set in reserve, so
// that serving a request reuses it rather than allocating, while a connection between
// requests holds none.
struct Buffers {
  boost::beast::flat_buffer in;
  std::string body;
  std::string body_error;
  std::string reply_body;
  std::string out;

  static std::unique_ptr<Buffers> take() {
    if (spare_) return std::move(spare_);
    return std::make_unique<Buffers>();
  }

  // Keeps `buffers` in reserve, emptied, unless the reserve is full or they have grown past
  // what an ordinary request needs.
  static void giveBack(std::unique_ptr<Buffers> buffers) {
    constexpr std::size_t kKept = 64 * 1024;
    if (spare_ || buffers->in.capacity() + buffers->body.capacity() + buffers->out.capacity() +
                          buffers->reply_body.capacity() >
                      kKept) {
      return;
    }
    buffers->in.clear();
    buffers->body.clear();
    buffers->body_error.clear();
    buffers->reply_body.clear();
    buffers->out.clear();
    spare_ = std::move(buffers);
  }

 private:
  static thread_local std::unique_ptr<Buffers> spare_;
};
thread_local std::unique_ptr<Buffers> Buffers::spare_;

// What serving the input at hand, without waiting, came to.
enum class Progress {
  kIdle,      // every request was answered and sent, and the input is empty
  kEnded,     // the connection ends; what it was owed has been sent or cannot be
  kMustWait,  // a request or a reply waits on the peer: a coroutine goes on from here
};

// A connection while it has work: its requests are read and answered one after the other,
// and replies to pipelined requests go out together. The requests that arrive whole are
// served at once, on the stack of the readiness handler; a coroutine takes over only when
// something must wait for the peer, so that a plain exchange costs no coroutine.
class Connection {
 public:
  Connection(Link& link, std::unique_ptr<Buffers> buffers)
      : link_(link),
        socket_(link.socket),
        buffers_(std::move(buffers)),
        in_(buffers_->in),
        body_(buffers_->body),
        body_error_(buffers_->body_error),
        reply_body_(buffers_->reply_body),
        out_(buffers_->out) {}
  ~Connection() {
    if (buffers_) Buffers::giveBack(std::move(buffers_));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads what the socket holds and serves every request that is whole in the input; stops
  // at the first that is not, or at a reply that the socket cannot take yet.
  Progress serveReady() {
    if (const error_code ec = readNow()) {
      return ec == asio::error::would_block ? Progress::kIdle : Progress::kEnded;
    }
    for (;;) {
      if (in_.size() == 0) return progressAfter(sendNow());
      RequestParser parser;
      if (!takeWholeRequestHeader(parser)) return Progress::kMustWait;
      if (!serveWholeRequest(parser)) {
        closing_ = true;
        return progressAfter(sendNow());
      }
      if (out_.size() >= kOutputBatch) {
        if (const Progress progress = progressAfter(sendNow()); progress != Progress::kIdle) {
          return progress;
        }
      }
    }
  }

  // Goes on where serveReady stopped; returns whether the connection stays open, in which
  // case everything owed has been sent.
  asio::awaitable<bool> serveRest() {
    const bool sent = co_await flush();
    if (!sent || closing_) co_return false;
    if (in_.size() == 0) co_return true;
    const bool keep_alive = co_await serve();
    co_return keep_alive;
  }

  // The buffers, for the coroutine that goes on with this connection.
  std::unique_ptr<Buffers> handOver() { return std::move(buffers_); }

 private:
  enum class Sent { kAll, kPart, kFailed };

  Progress progressAfter(Sent sent) const {
    if (sent == Sent::kPart) return Progress::kMustWait;
    return sent == Sent::kFailed || closing_ ? Progress::kEnded : Progress::kIdle;
  }

  error_code readNow() {
    error_code ec;
    in_.commit(socket_.read_some(in_.prepare(kReadChunk), ec));
    return ec;
  }

  // Writes as much of the gathered replies as the socket takes now; the rest stays in the
  // output. A failed write ends the connection, unreported.
  Sent sendNow() {
    if (out_.empty()) return Sent::kAll;
    error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block) {
      out_.clear();
      return Sent::kFailed;
    }
    out_.erase(0, ec ? 0 : sent);
    return out_.empty() ? Sent::kAll : Sent::kPart;
  }

  // Takes the next request's header from the input when the whole request, body included,
  // is there and needs nothing from us before its body; otherwise takes nothing, and the
  // coroutine reads it afresh.
  bool takeWholeRequestHeader(RequestParser& parser) {
    error_code ec;
    const std::size_t used = parser.put(in_.data(), ec);
    if (ec || !parser.is_header_done() || parser.expect_continue) return false;
    if (foldsALine(bytesOf(in_, used))) return false;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (!length || *length > kBodyBound || *length > in_.size() - used) return false;
    }
    in_.consume(used);
    return true;
  }

  // Answers a request that is whole in the input; returns whether the connection stays open.
  bool serveWholeRequest(RequestParser& parser) {
    Reply reply(reply_body_);
    Request request(parser.method, parser.target, link_.peer);
    route(reply, request, parser);
    const BodyHandler then = request.bodyHandler();
    body_.clear();
    if (!parser.is_done()) {
      parser.body = then ? &body_ : nullptr;
      parser.eager(true);
      error_code ec;
      in_.consume(parser.put(in_.data(), ec));
    }
    if (then) then(reply, request, BodyRead{.bytes = body_});
    const bool keep_alive = parser.keep_alive() && !reply.closesConnection();
    append(reply, parser, keep_alive);
    return keep_alive;
  }

  // Serves requests until the input runs dry; returns whether the connection stays open, in
  // which case everything owed has been sent.
  asio::awaitable<bool> serve() {
    for (;;) {
      RequestParser parser;
      const HeaderOutcome outcome = co_await readHeader(parser);
      if (outcome == HeaderOutcome::kClosed) co_return false;
      if (outcome != HeaderOutcome::kRequest) {
        refuse(outcome == HeaderOutcome::kTooLarge ? 431 : 400);
        co_await flush();
        co_return false;
      }
      const bool keep_alive = co_await serveRequest(parser);
      const bool idle = in_.size() == 0;
      if (!keep_alive || idle || out_.size() >= kOutputBatch) {
        const bool sent = co_await flush();
        if (!keep_alive || !sent) co_return false;
        if (idle) co_return true;
      }
    }
  }

  // Reads until the parser holds a whole request line and header.
  asio::awaitable<HeaderOutcome> readHeader(RequestParser& parser) {
    std::size_t header_bytes = 0;  // of this request, already taken by the parser
    for (;;) {
      if (in_.size() > 0) {
        error_code ec;
        const std::size_t used = parser.putChecked(in_.data(), ec);
        const bool folds = foldsALine(bytesOf(in_, used));
        in_.consume(used);
        header_bytes += used;
        if (folds) co_return HeaderOutcome::kBadRequest;
        if (!ec && parser.is_header_done()) co_return HeaderOutcome::kRequest;
        if (ec == boost::beast::http::error::header_limit) co_return HeaderOutcome::kTooLarge;
        if (ec && ec != boost::beast::http::error::need_more) co_return HeaderOutcome::kBadRequest;
      }
      const std::size_t held = header_bytes + in_.size();
      if (held >= kHeaderLimit) co_return HeaderOutcome::kTooLarge;
      const error_code ec = co_await readSome(kHeaderLimit - held);
      if (ec) co_return HeaderOutcome::kClosed;
    }
  }

  // Answers one request whose header has been read; returns whether the connection stays open.
  asio::awaitable<bool> serveRequest(RequestParser& parser) {
    Reply reply(reply_body_);
    Request request(parser.method, parser.target, link_.peer);
    bool keep_alive = parser.keep_alive();
    route(reply, request, parser);
    if (const BodyHandler then = request.bodyHandler()) {
      const BodyRead body = co_await readBody(parser);
      if (!body.error.empty() || body.too_large) keep_alive = false;
      then(reply, request, body);
    } else if (!parser.is_done()) {
      // The body was left unread. When the client waits for "100 Continue" it never sent
      // the body; otherwise it is read and dropped after the reply, within the bound.
      keep_alive = keep_alive && !parser.expect_continue && !reply.closesConnection();
      append(reply, parser, keep_alive);
      if (keep_alive) keep_alive = co_await discardBody(parser);
      co_return keep_alive;
    }
    keep_alive = keep_alive && !reply.closesConnection();
    append(reply, parser, keep_alive);
    co_return keep_alive;
  }

  // The reply to a request whose header has been read: a refusal of a header that we do not
  // take, else the router's.
  void route(Reply& reply, Request& request, const RequestParser& parser) {
    if (!headerIsSound(parser)) {
      refusal(reply, 400);
    } else if (parser.expect_other) {
      reply.writeHeader(417);
      reply.closeConnection();
    } else {
      link_.router.serve(reply, request);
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
  void refuse(int status) {
    Reply reply(reply_body_);
    refusal(reply, status);
    appendWire(out_, reply, {.version = 11, .head = false, .keep_alive = false},
               std::time(nullptr));
  }

  void append(const Reply& reply, const RequestParser& parser, bool keep_alive) {
    const Framing framing{
        .version = parser.version, .head = parser.method == "HEAD", .keep_alive = keep_alive};
    appendWire(out_, reply, framing, std::time(nullptr));
  }

  asio::awaitable<BodyRead> readBody(RequestParser& parser) {
    body_.clear();
    if (parser.content_length().value_or(0) > kBodyBound) co_return BodyRead{.too_large = true};
    if (parser.is_done()) co_return BodyRead{.bytes = body_};
    // The client waits for this before it sends the body; a failed write shows in the read.
    if (parser.expect_continue) out_ += "HTTP/1.1 100 Continue\r\n\r\n";
    parser.body = &body_;
    body_error_ = co_await readBodyBytes(parser);
    if (parser.too_large) co_return BodyRead{.too_large = true};
    co_return BodyRead{.bytes = body_, .error = body_error_};
  }

  asio::awaitable<bool> discardBody(RequestParser& parser) {
    if (parser.content_length().value_or(0) > kBodyBound) co_return false;
    const std::string error = co_await readBodyBytes(parser);
    co_return error.empty();
  }

  // Feeds body bytes to the parser until the body is complete; returns the failure's text.
  // A chunk line or the trailer must end within the header limit, or it is broken framing:
  // the parser holds such a line whole, and it could otherwise grow without bound.
  asio::awaitable<std::string> readBodyBytes(RequestParser& parser) {
    parser.eager(true);
    for (;;) {
      if (in_.size() > 0) {
        error_code ec;
        in_.consume(parser.putChecked(in_.data(), ec));
        if (parser.is_done()) co_return std::string();
        if (parser.too_large) co_return std::string("request body too large");
        if ((ec && ec != boost::beast::http::error::need_more) || in_.size() >= kHeaderLimit) {
          co_return std::string("malformed chunked encoding");
        }
      }
      const error_code ec = co_await readSome(kHeaderLimit - in_.size());
      if (ec == asio::error::eof) co_return std::string("unexpected EOF");
      if (ec) co_return readFailure(ec);
    }
  }

  std::string readFailure(const error_code& ec) {
    return "read tcp " + sockAddressText(socket_.native_handle(), false) + "->" + link_.peer +
           ": read: " + systemReason(ec.value());
  }

  // Sends what the peer is owed, then reads up to `limit` more bytes into the input: at once
  // when they are there, else once they come.
  asio::awaitable<error_code> readSome(std::size_t limit) {
    if (!co_await flush()) co_return asio::error::broken_pipe;
    const auto space = in_.prepare(std::min(limit, kReadChunk));
    error_code ec;
    std::size_t n = socket_.read_some(space, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, n) = co_await socket_.async_read_some(space, kNoThrow);
    }
    in_.commit(n);
    co_return ec;
  }

  // Writes the gathered replies: at once when the socket takes them, else as it drains. A
  // failed write ends the connection, unreported.
  asio::awaitable<bool> flush() {
    const Sent sent = sendNow();
    if (sent != Sent::kPart) co_return sent == Sent::kAll;
    const auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out_), kNoThrow);
    out_.clear();
    co_return !ec;
  }

  Link& link_;
  tcp::socket& socket_;
  std::unique_ptr<Buffers> buffers_;
  boost::beast::flat_buffer& in_;
  std::string& body_;
  std::string& body_error_;
  std::string& reply_body_;
  std::string& out_;
  bool closing_ = false;  // the last reply ends the connection
};

void park(std::unique_ptr<Link> link);

// The end of the stream goes out right after the last reply, ahead of the reset that the
// close sends when the peer's unread bytes remain.
void end(Link& link) {
  error_code ignored;
  link.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> goOnServing(std::unique_ptr<Link> link, std::unique_ptr<Buffers> buffers) {
  bool keep_alive = false;
  {
    Connection connection(*link, std::move(buffers));
    keep_alive = co_await connection.serveRest();
  }
  if (keep_alive) co_return park(std::move(link));
  end(*link);
}

// Serves a connection whose socket has become readable.
void serveReadable(std::unique_ptr<Link> link) {
  Connection connection(*link, Buffers::take());
  Progress progress = Progress::kEnded;
  try {
    progress = connection.serveReady();
  } catch (...) {
    return link->on_crash(link->log, std::current_exception());
  }
  switch (progress) {
    case Progress::kIdle:
      return park(std::move(link));
    case Progress::kEnded:
      return end(*link);
    case Progress::kMustWait:
      break;
  }
  Logger& log = link->log;
  const Link::CrashReport on_crash = link->on_crash;
  const auto executor = link->socket.get_executor();
  asio::co_spawn(executor, goOnServing(std::move(link), connection.handOver()),
                 [&log, on_crash](std::exception_ptr failure) { on_crash(log, failure); });
}

// Waits for the connection's next bytes, then serves them.
void park(std::unique_ptr<Link> link) {
  tcp::socket& socket = link->socket;
  socket.async_wait(tcp::socket::wait_read, [link = std::move(link)](error_code ec) mutable {
    if (!ec) serveReadable(std::move(link));
  });
}

void adoptWith(asio::io_context& context, int fd, bool ipv6, std::string peer, const Router& router,
               Logger& log, Link::CrashReport on_crash) {
  error_code ec;
  tcp::socket socket(context);
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.non_blocking(true, ec);
  serveReadable(
      std::make_unique<Link>(Link{std::move(socket), std::move(peer), router, log, on_crash}));
}

}  // namespace

void adopt(asio::io_context& context, int fd, bool ipv6, std::string peer, const Router& router,
           Logger& log) {
  adoptWith(context, fd, ipv6, std::move(peer), router, log, reportCrash);
}

void serveOne(int fd, std::string peer, const Router& router) {
  asio::io_context context(1);
  adoptWith(context, fd, false, std::move(peer), router, processLogger(),
            [](Logger&, std::exception_ptr failure) {
              if (failure) std::rethrow_exception(failure);
            });
  context.run();
}

}  // namespace telemetry::http
