#include "telemetry/http/connection.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "telemetry/error_text.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/request_parser.hpp"
#include "telemetry/http/socket.hpp"
#include "telemetry/large_buffers.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::beast::error_code;

std::string sockAddressText(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(fd, sa, &length) : ::getsockname(fd, sa, &length);
  return rc == 0 ? peerAddressText(sa, length) : std::string();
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
void logInternalError(const Service& service) {
  if (service.rethrows) throw;
  Logger& log = service.log;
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
std::optional<std::size_t> writeSome(Socket& socket, std::string_view bytes) {
  error_code ec;
  const std::size_t sent = socket.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block) return 0;
  if (ec) return std::nullopt;
  return sent;
}

// What a connection waits for after it has done all it can with the bytes at hand.
enum class Next {
  kBytes,        // the peer's next bytes
  kRoom,         // room in the socket for the replies owed
  kEnd,          // nothing more is owed: the connection ends
  kUnreadInput,  // the bytes that the peer still sends after the last reply, to be dropped
  kMemory,       // room in the process's memory budget for the body under way
};

// A connection: its socket and peer text and, while a request or a reply is under way, the
// exchange that holds its state. Between requests it holds no exchange, so that an idle
// connection costs little more than its socket. While it waits, its event loop holds it, and
// its socket's events run it once they allow what it awaits.
struct Connection final : Watcher {
  Connection(EventLoop& loop, int fd, std::string peer, const Service& service)
      : socket(loop, fd), peer(std::move(peer)), service(service) {}
  ~Connection() override;

  void onEvents(std::uint32_t events) override;
  // Whether the socket allows what the connection awaits; room in memory comes by no event.
  bool mayGoOn() const {
    if (awaited == Next::kMemory) return false;
    return awaited == Next::kRoom ? socket.writable() : socket.readable();
  }

  Socket socket;
  std::string peer;
  const Service& service;
  std::unique_ptr<Exchange> exchange = nullptr;
  Next awaited = Next::kBytes;
};

// The large buffers that this thread keeps go back to the system once it has gone this long
// without keeping or reusing one: a client that sends large reports one after another finds
// them ready, and a process that has served its last one holds nothing for it. The smaller of
// them come from the allocator's heaps, which keep the pages of a block freed between others
// until asked to give them back.
class KeptBuffers final : public Watcher {
 public:
  // After `loop`'s thread has done what may have kept or reused a large buffer.
  static void look(EventLoop& loop) {
    if (!large_buffers::usedSinceAsked()) return;
    thread_local KeptBuffers watcher;
    loop.setAlarm(EventLoop::Clock::now() + kKeptFor, watcher);
  }

 private:
  static constexpr std::chrono::milliseconds kKeptFor{100};

  void onEvents(std::uint32_t) override {
    large_buffers::release();
    ::malloc_trim(0);
  }
};

// Each thread keeps a few exchanges in reserve, so that serving a request reuses their buffers
// rather than allocating.
class ExchangeReserve {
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

 private:
  static thread_local std::vector<std::unique_ptr<Exchange>> reserve_;
};
thread_local std::vector<std::unique_ptr<Exchange>> ExchangeReserve::reserve_;

std::string readFailure(Connection& connection, const error_code& ec) {
  return "read tcp " + sockAddressText(connection.socket.native_handle(), false) + "->" +
         connection.peer + ": read: " + systemReason(ec.value());
}

// Each read goes into the thread's read buffer and is used from there.
std::array<char, kReadChunk>& readBuffer() {
  thread_local std::array<char, kReadChunk> read_buffer;
  return read_buffer;
}

// Reads what the socket holds into the thread's read buffer and gives it to the exchange;
// false when it held nothing yet. The end of input or a failed read is given to it too.
bool read(Connection& connection) {
  std::array<char, kReadChunk>& read_buffer = readBuffer();
  Exchange& exchange = *connection.exchange;
  error_code ec;
  const std::size_t got =
      connection.socket.read_some(asio::buffer(read_buffer.data(), exchange.readLimit()), ec);
  if (ec == asio::error::would_block) return false;
  if (!ec) {
    exchange.receive({read_buffer.data(), got});
  } else if (ec == asio::error::eof) {
    exchange.inputEnded("unexpected EOF");
  } else {
    exchange.inputEnded(exchange.readsBody() ? readFailure(connection, ec) : std::string());
  }
  return true;
}

enum class Sent { kAll, kPart, kFailed };

// Writes as much of the replies owed as the socket takes now; the rest stays owed. A failed
// write ends the connection, unreported.
Sent sendNow(Connection& connection) {
  Exchange& exchange = *connection.exchange;
  if (exchange.owed().empty()) return Sent::kAll;
  const std::optional<std::size_t> sent = writeSome(connection.socket, exchange.owed());
  if (!sent) {
    exchange.sendFailed();
    return Sent::kFailed;
  }
  exchange.sent(*sent);
  return exchange.owed().empty() ? Sent::kAll : Sent::kPart;
}

// Sends the replies owed once serving stopped for `stop`; then what the connection waits for,
// or nothing when it is to serve more of its input.
std::optional<Next> sendOwed(Connection& connection, Exchange::Stop stop) {
  const Sent sent = sendNow(connection);
  if (sent == Sent::kPart) return Next::kRoom;
  if (sent == Sent::kFailed || stop == Exchange::Stop::kClosing) return Next::kEnd;
  if (stop == Exchange::Stop::kNeedBytes) return Next::kBytes;
  return std::nullopt;
}

// Serves what the input holds, then sends what that owes the peer.
Next advance(Connection& connection) {
  for (;;) {
    Exchange::Stop stop;
    {
      // The lines of the requests served here go out in one write, before any of their
      // replies: a reply that a client has received always has its line in the log.
      const LogBatch lines(connection.service.log);
      stop = connection.exchange->serve(connection.service, connection.peer);
    }
    if (const std::optional<Next> next = sendOwed(connection, stop)) return *next;
  }
}

// Before the connection waits for `next`.
Next settle(Connection& connection, Next next) {
  Exchange& exchange = *connection.exchange;
  exchange.keepLeftOver();
  if (next == Next::kBytes && !exchange.isIdle()) exchange.shrinkWhileWaiting();
  return next;
}

// The round's lines are written: sends the replies owed, then goes on.
Next onLogWritten(Connection& connection, Exchange::Stop stop) {
  if (const std::optional<Next> next = sendOwed(connection, stop)) return settle(connection, *next);
  return settle(connection, advance(connection));
}

// Sends more of the replies owed; once they are all out, advances.
Next onWritable(Connection& connection) {
  const Sent sent = sendNow(connection);
  if (sent == Sent::kPart) return Next::kRoom;
  if (sent == Sent::kFailed) return Next::kEnd;
  return settle(connection, advance(connection));
}

void onReady(std::unique_ptr<Connection> connection, Next awaited);
void waitFor(std::unique_ptr<Connection> connection, Next next);
void goOn(std::unique_ptr<Connection> connection, Next next);

// Closes the connection, keeping its exchange for another.
void close(std::unique_ptr<Connection> connection) {
  if (connection->exchange) ExchangeReserve::giveBack(std::move(connection->exchange));
  KeptBuffers::look(connection->socket.loop());
}

// The end of the stream goes out right after the last reply. Where the peer may still be
// sending the request that the reply refused, the connection reads and drops that first, for
// a close with bytes unread would reset the connection, and the peer could lose the reply.
void end(std::unique_ptr<Connection> connection) {
  error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (connection->exchange && connection->exchange->leavesInputUnread()) {
    return waitFor(std::move(connection), Next::kUnreadInput);
  }
  close(std::move(connection));
}

// Reads and drops what the peer still sends; true while it may send more within the bound.
bool dropUnread(Connection& connection) {
  std::array<char, kReadChunk>& read_buffer = readBuffer();
  for (;;) {
    error_code ec;
    const std::size_t got = connection.socket.read_some(asio::buffer(read_buffer), ec);
    if (ec == asio::error::would_block) return true;
    if (ec || !connection.exchange->dropUnread(got)) return false;
  }
}

// The connections that a thread's event loop found readable together, served one after the
// other: the lines of all their requests go out in one write, and then their replies. The
// round ends when the loop runs what was deferred, which it does once it has delivered the
// readiness that it had at hand, so nothing waits for a timer or for bytes still to come; a
// reply waits only for the serving of the requests that arrived beside it.
class Round final : public Watcher {
 public:
  static Round& onThisThread() {
    thread_local Round round;
    return round;
  }

  // A batch opened and closed at once makes the thread's log buffer outlive the round, whose
  // batch may still be open when the thread ends.
  Round() { const LogBatch opened(processLogger()); }

  // Opens the round, if need be, before `connection` serves what it has read into it.
  void join(Connection& connection) {
    Logger& log = connection.service.log;
    if (lines_ && logger_ != &log) writeAndSend();  // a round gathers one logger's lines
    if (!lines_) {
      lines_.emplace(log);
      logger_ = &log;
    }
    if (end_deferred_) return;
    end_deferred_ = true;
    connection.socket.loop().defer(*this);
  }

  // The end of the round, deferred when it opened.
  void onEvents(std::uint32_t) override {
    end_deferred_ = false;
    writeAndSend();
  }

  // Keeps `connection`, whose replies wait for the round's write. A connection that owes nothing
  // else hands its replies to the round and gives its exchange back, so that a round holds
  // no more exchanges than the connections that are in the middle of a request.
  void await(std::unique_ptr<Connection> connection, Exchange::Stop stop) {
    if (connection->exchange->handOverReplies(replies_)) {
      ExchangeReserve::giveBack(std::move(connection->exchange));
    }
    owed_.push_back({std::move(connection), replies_.size(), stop});
    if (owed_.size() >= kMostConnections) writeAndSend();
  }

  // Forgets the round of a loop that an error has left.
  void drop() {
    forgetOwed();
    lines_.reset();
    end_deferred_ = false;
  }

 private:
  // A round ends early once it holds this many connections, so that what it gathers stays small
  // when many connections are ready at once.
  static constexpr std::size_t kMostConnections = 16;

  // A connection whose replies wait for the round's write: those that it handed over end at
  // `replies_end` in the round's replies; else its exchange holds them, and `stop` says why
  // serving them stopped.
  struct Owed {
    std::unique_ptr<Connection> connection;
    std::size_t replies_end;
    Exchange::Stop stop;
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
      Connection& connection = *owed.connection;
      const std::string_view replies(replies_.data() + begin, owed.replies_end - begin);
      begin = owed.replies_end;
      Next next = Next::kEnd;
      try {
        next =
            connection.exchange ? onLogWritten(connection, owed.stop) : send(connection, replies);
      } catch (...) {
        logInternalError(connection.service);
        continue;
      }
      goOn(std::move(owed.connection), next);
    }
  }

  void forgetOwed() {
    constexpr std::size_t kKeptReplies = 64 * 1024;
    owed_.clear();
    replies_.clear();
    if (replies_.capacity() > kKeptReplies) std::string().swap(replies_);
  }

  // Sends the replies that `connection` handed over; what the socket does not take now goes into an
  // exchange, to be sent once there is room.
  static Next send(Connection& connection, std::string_view replies) {
    const std::optional<std::size_t> sent = writeSome(connection.socket, replies);
    if (!sent) return Next::kEnd;
    if (*sent == replies.size()) return Next::kBytes;
    connection.exchange = ExchangeReserve::take();
    connection.exchange->owe(replies.substr(*sent));
    return Next::kRoom;
  }

  std::optional<LogBatch> lines_;
  const Logger* logger_ = nullptr;
  std::vector<Owed> owed_;
  std::string replies_;  // handed over by the connections in owed_, one after the other
  bool end_deferred_ = false;
};

// The connections of this thread's event loop that wait, unread, until the process holds little
// enough again. Whether they may go on is looked at every 10 ms: memory is given back on every
// thread, and none of them could say when. The loop holds them meanwhile.
class MemoryWaits final : public Watcher {
 public:
  static MemoryWaits& onThisThread() {
    thread_local MemoryWaits waits;
    return waits;
  }

  void keep(std::unique_ptr<Connection> connection) {
    EventLoop& loop = connection->socket.loop();
    if (waiting_.empty()) loop.setAlarm(EventLoop::Clock::now() + kLookEvery, *this);
    loop_ = &loop;
    connection->awaited = Next::kMemory;
    waiting_.push_back(connection.get());
    loop.park(std::move(connection), false);
  }

  // A connection that goes, with the loop that holds it.
  void forget(const Connection* gone) {
    if (!waiting_.empty()) std::erase(waiting_, gone);
  }

  // Forgets the connections of a loop that an error has left.
  void drop() { waiting_.clear(); }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{10};

  void onEvents(std::uint32_t) override {
    if (waiting_.empty()) return;
    if (!waiting_.front()->service.budget.hasRoomAgain()) {
      loop_->setAlarm(EventLoop::Clock::now() + kLookEvery, *this);
      return;
    }
    std::vector<const Connection*> going_on;
    going_on.swap(waiting_);
    for (const Connection* connection : going_on) {
      Connection& held = const_cast<Connection&>(*connection);
      std::unique_ptr<Watcher> watcher = loop_->unpark(held);
      onReady(std::unique_ptr<Connection>(static_cast<Connection*>(watcher.release())),
              Next::kBytes);
    }
  }

  EventLoop* loop_ = nullptr;
  std::vector<const Connection*> waiting_;
};

Connection::~Connection() {
  MemoryWaits::onThisThread().forget(this);
  socket.loop().forget(*this);
}

// The readiness handler: advances the connection over what the socket allows now, then waits
// for what it needs next.
void onReady(std::unique_ptr<Connection> connection, Next awaited) {
  Next next = Next::kEnd;
  try {
    if (!connection->exchange) connection->exchange = ExchangeReserve::take();
    if (awaited == Next::kUnreadInput) {
      if (!dropUnread(*connection)) return close(std::move(connection));
      next = Next::kUnreadInput;
    } else if (awaited == Next::kRoom) {
      next = onWritable(*connection);
    } else if (connection->exchange->waitsForMemory()) {
      return MemoryWaits::onThisThread().keep(std::move(connection));
    } else if (!read(*connection)) {
      next = Next::kBytes;
    } else {
      // The lines go into the round open on this thread, and the replies wait for its write.
      Round::onThisThread().join(*connection);
      const Exchange::Stop stop =
          connection->exchange->serve(connection->service, connection->peer);
      connection->exchange->keepLeftOver();
      return Round::onThisThread().await(std::move(connection), stop);
    }
  } catch (...) {
    return logInternalError(connection->service);
  }
  goOn(std::move(connection), next);
}

void goOn(std::unique_ptr<Connection> connection, Next next) {
  if (next == Next::kEnd) return end(std::move(connection));
  if (connection->exchange && connection->exchange->isIdle()) {
    ExchangeReserve::giveBack(std::move(connection->exchange));
  }
  KeptBuffers::look(connection->socket.loop());
  waitFor(std::move(connection), next);
}

// The loop holds the connection while it waits; where the socket allows what it awaits
// already, it runs again in this turn of the loop or the next. A socket that the loop cannot
// register closes.
void waitFor(std::unique_ptr<Connection> connection, Next next) {
  if (!connection->socket.watch(*connection)) return close(std::move(connection));
  connection->awaited = next;
  const bool due = connection->mayGoOn();
  EventLoop& loop = connection->socket.loop();
  loop.park(std::move(connection), due);
}

void Connection::onEvents(std::uint32_t events) {
  socket.note(events);
  if (!EventLoop::parks(*this) || !mayGoOn()) return;
  std::unique_ptr<Watcher> held = socket.loop().unpark(*this);
  onReady(std::unique_ptr<Connection>(static_cast<Connection*>(held.release())), awaited);
}

}  // namespace

// Its first request has often arrived by now, so it is served at once; otherwise the
// connection waits for it.
void adopt(EventLoop& loop, int fd, std::string peer, const Service& service) {
  std::unique_ptr<Connection> connection;
  try {
    connection = std::make_unique<Connection>(loop, fd, std::move(peer), service);
  } catch (...) {
    ::close(fd);
    throw;
  }
  onReady(std::move(connection), Next::kBytes);
}

void serveOne(int fd, std::string peer, const Router& router, Logger& log) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  EventLoop loop;
  MemoryBudget budget(processMemoryBudget());
  const Service service{.router = router, .log = log, .budget = budget, .rethrows = true};
  try {
    adopt(loop, fd, std::move(peer), service);
    while (!loop.idle()) loop.runOnce();
  } catch (...) {
    Round::onThisThread().drop();
    MemoryWaits::onThisThread().drop();
    throw;
  }
}

}  // namespace telemetry::http
