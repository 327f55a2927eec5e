#include "telemetry/http/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "telemetry/error_text.hpp"
#include "telemetry/http/holdings.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/round.hpp"
#include "telemetry/http/socket.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::beast::error_code;

// What a connection waits for after it has done all it can with the bytes at hand.
enum class Next {
  kBytes,     // the peer's next bytes
  kWritable,  // room in the socket for the replies owed
  kClose,     // nothing more is owed: the connection closes, or lingers (see Lingering)
  kMemory,    // room in the memory budget for the body under way
};

// What a lingering connection reads and drops at most: enough for a report that a proxy lets
// through past our bound, with its header.
constexpr std::size_t kMostDropped = 4 * kBodyBound + kHeaderBound;

std::string sockAddressText(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(fd, sa, &length) : ::getsockname(fd, sa, &length);
  return rc == 0 ? peerAddressText(sa, length) : std::string();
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

// A connection: its socket and peer text and, while a request or a reply is under way, the
// exchange that holds its state. Between requests it holds no exchange, so that an idle
// connection costs little more than its socket. While it waits, its event loop holds it, its
// socket's events run it once they allow what it awaits, and the budget counts what it holds:
// through its exchange's share, or, idle, as its own size.
struct Connection final : Waiter {
  Connection(EventLoop& loop, int fd, std::string peer, const Service& service)
      : socket(loop, fd), peer(std::move(peer)), service(service) {}
  // Also as its loop goes, which hands it back first.
  ~Connection() override {
    if (counted_idle) service.budget.leave(Phase::kIdle, idleBytes());
    if (awaited == Next::kMemory) Holdings::onThisThread().stopWaiting(*this);
    socket.loop().forget(*this);
  }

  void onEvents(std::uint32_t events) override;
  void shed(Shortage shortage) override;
  void retry() override;
  std::size_t heldBytes() const override { return exchange->share().holding().bytes; }

  // Whether the socket allows what the connection awaits; room in memory comes by no event.
  bool mayGoOn() const;
  // The loop hands the connection back, to be run.
  std::unique_ptr<Connection> unpark();
  // What it holds while it awaits `next` with an exchange.
  Holding holding(Next next) const;
  // What it holds idle: itself and its peer text.
  std::size_t idleBytes() const {
    return sizeof(Connection) +
           (peer.capacity() > std::string().capacity() ? peer.capacity() + 1 : 0);
  }

  Socket socket;
  std::string peer;
  const Service& service;
  std::unique_ptr<Exchange> exchange = nullptr;
  Next awaited = Next::kBytes;
  // The budget counts it as idle: from when it first waits between requests until it waits
  // with an exchange or goes, so that a request served in a turn costs the budget nothing.
  bool counted_idle = false;
};

// A connection whose last reply has gone out, and whose peer may still be sending the request
// that the reply refused: it reads and drops what comes, within the bounds of the service's
// lingering, so that its close does not reset the connection under the reply. It takes over
// the connection's socket and holds nothing else.
struct Lingering final : Lingerer {
  Lingering(Connection& from) : socket(from.socket, *this), budget(from.service.budget) {
    budget.enter(Phase::kLingering, sizeof(Lingering));
  }
  ~Lingering() override {
    budget.leave(Phase::kLingering, sizeof(Lingering));
    socket.loop().forget(*this);
  }

  void onEvents(std::uint32_t events) override;
  void shed(Shortage) override { socket.loop().unpark(*this).reset(); }
  std::size_t heldBytes() const override { return sizeof(Lingering); }

  Socket socket;
  MemoryBudget& budget;
};

std::unique_ptr<Connection> Connection::unpark() {
  return std::unique_ptr<Connection>(
      static_cast<Connection*>(socket.loop().unpark(*this).release()));
}

bool Connection::mayGoOn() const {
  switch (awaited) {
    case Next::kMemory:
      return false;
    case Next::kWritable:
      return socket.writable();
    default:
      return socket.readable();
  }
}

Holding Connection::holding(Next next) const {
  Holding held = exchange->holding();
  held.bytes += idleBytes();
  if (next == Next::kMemory) held.phase = Phase::kWaiting;
  if (next == Next::kWritable) held.phase = Phase::kReplying;
  return held;
}

std::string readFailure(const Connection& connection, int error_number) {
  return "read tcp " + sockAddressText(connection.socket.native_handle(), false) + "->" +
         connection.peer + ": read: " + systemReason(error_number);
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
    exchange.inputEnded(exchange.readsBody() ? readFailure(connection, ec.value()) : std::string());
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
  if (sent == Sent::kPart) return Next::kWritable;
  if (sent == Sent::kFailed || stop == Exchange::Stop::kClosing) return Next::kClose;
  if (stop == Exchange::Stop::kNeedBytes) return Next::kBytes;
  return std::nullopt;
}

// Serves what the input holds, then sends what that owes the peer, until it waits.
Next serveAndSend(Connection& connection) {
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

// Sends more of the replies owed; once they are all out, serves what is left.
Next onWritable(Connection& connection) {
  const Sent sent = sendNow(connection);
  if (sent == Sent::kPart) return Next::kWritable;
  if (sent == Sent::kFailed) return Next::kClose;
  return serveAndSend(connection);
}

// Sends the replies that `connection` handed over to its round; what the socket does not take
// now goes into an exchange, to be sent once there is room.
Next sendHandedOver(Connection& connection, std::string_view replies) {
  const std::optional<std::size_t> sent = writeSome(connection.socket, replies);
  if (!sent) return Next::kClose;
  if (*sent == replies.size()) return Next::kBytes;
  connection.exchange = ExchangeReserve::take();
  connection.exchange->owe(replies.substr(*sent));
  return Next::kWritable;
}

void onReady(std::unique_ptr<Connection> connection, Next awaited);
void wait(std::unique_ptr<Connection> connection, Next next);

// The connection goes now, its exchange kept for another.
void release(std::unique_ptr<Connection> connection) {
  if (connection->exchange) ExchangeReserve::giveBack(std::move(connection->exchange));
  Holdings::onThisThread().afterWork(connection->socket.loop());
}

// The loop holds the connection while it waits for `next`, counted in the budget; where the
// socket allows what it awaits already, it runs again in this turn of the loop or the next.
// A socket that the loop cannot register closes.
void park(std::unique_ptr<Connection> connection, Next next) {
  if (!connection->socket.watch(*connection)) return release(std::move(connection));
  connection->awaited = next;
  MemoryBudget& budget = connection->service.budget;
  if (Exchange* exchange = connection->exchange.get()) {
    if (connection->counted_idle) budget.leave(Phase::kIdle, connection->idleBytes());
    connection->counted_idle = false;
    exchange->share().countIn(budget);
    exchange->share().set(connection->holding(next));
  } else if (!connection->counted_idle) {
    budget.enter(Phase::kIdle, connection->idleBytes());
    connection->counted_idle = true;
  }
  EventLoop& loop = connection->socket.loop();
  Holdings::onThisThread().afterWork(loop);
  const bool due = connection->mayGoOn();
  loop.park(std::move(connection), due);
}

// Reads and drops what the lingering connection's peer sends, until it would wait again, the
// peer ends, or the bytes dropped pass their bound.
void drain(std::unique_ptr<Watcher> held) {
  Lingering& lingering = static_cast<Lingering&>(*held);
  std::array<char, kReadChunk>& read_buffer = readBuffer();
  for (;;) {
    error_code ec;
    const std::size_t got = lingering.socket.read_some(asio::buffer(read_buffer), ec);
    if (ec == asio::error::would_block) break;
    if (ec || Holdings::onThisThread().heard(lingering, got) > kMostDropped) return;
  }
  lingering.socket.loop().park(std::move(held), false);
}

void Lingering::onEvents(std::uint32_t events) {
  socket.note(events);
  if (EventLoop::parks(*this) && socket.readable()) drain(socket.loop().unpark(*this));
}

// After its last reply, the connection reads and drops what the peer still sends, within the
// bounds of the service's lingering, as a lingering connection that holds its socket alone.
void linger(std::unique_ptr<Connection> connection) {
  auto lingering = std::make_unique<Lingering>(*connection);
  const Service& service = connection->service;
  release(std::move(connection));
  if (!lingering->socket.watch(*lingering)) return;
  EventLoop& loop = lingering->socket.loop();
  Holdings::onThisThread().startLingering(*lingering, loop, service.budget, service.lingering.most,
                                          service.lingering.silence);
  loop.park(std::move(lingering), true);
}

// The end of the stream goes out right after the last reply. Where the peer may still be
// sending the request that the reply refused, the connection lingers first, for a close with
// bytes unread would reset the connection, and the peer could lose the reply.
void close(std::unique_ptr<Connection> connection) {
  error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (connection->exchange && connection->exchange->leavesInputUnread()) {
    return linger(std::move(connection));
  }
  release(std::move(connection));
}

// Sheds the request under way and sends what that owes; then what the connection waits for.
Next shedRequest(Connection& connection) {
  {
    // Its record is written before its reply goes, whatever batch the thread has open.
    const LogBatch lines(connection.service.log);
    connection.exchange->shed();
  }
  return sendOwed(connection, Exchange::Stop::kClosing).value_or(Next::kClose);
}

// Before the connection waits for its peer's next bytes in the middle of a request: what it
// would hold beyond what the budget counts for it must fit there, and a body that wants room
// set aside must have it. The loop's lingering connections close first to make room; then a
// header in progress that still does not fit is refused, and a body waits for room.
Next admit(Connection& connection) {
  if (!connection.exchange) return Next::kBytes;
  Exchange& exchange = *connection.exchange;
  const Holding wanted = connection.holding(Next::kBytes);
  if (wanted.phase != Phase::kHeader && wanted.phase != Phase::kBody) return Next::kBytes;
  const std::size_t room = exchange.roomWanted();
  const std::size_t will_hold = std::max(wanted.bytes, room);
  const std::size_t counted = exchange.share().holding().bytes;
  if (will_hold <= counted) return Next::kBytes;
  if (!Holdings::onThisThread().makeRoom(connection.service.budget, wanted.phase,
                                         will_hold - counted)) {
    return wanted.phase == Phase::kHeader ? shedRequest(connection) : Next::kMemory;
  }
  if (room > 0) exchange.setRoomAside(room);
  return Next::kBytes;
}

// The connection waits, unread, for room in the budget, among the loop's waiters, which the
// budget bounds; when they have no room for it, its request is shed instead.
void waitForMemory(std::unique_ptr<Connection> connection) {
  if (!connection->socket.watch(*connection)) return release(std::move(connection));
  const Holding waiting = connection->holding(Next::kMemory);
  EventLoop& loop = connection->socket.loop();
  if (!Holdings::onThisThread().startWaiting(*connection, waiting.bytes, loop,
                                             connection->service.budget)) {
    const Next next = shedRequest(*connection);
    return wait(std::move(connection), next);
  }
  park(std::move(connection), Next::kMemory);
}

// The peer of a connection that waits for memory has ended its input or reset: the body ends
// where the service stopped reading it, cut short, and is logged and answered as any body cut
// short.
void endWhileWaiting(std::unique_ptr<Connection> connection) {
  const int error_number = connection->socket.pendingError();
  Next next = Next::kClose;
  try {
    {
      const LogBatch lines(connection->service.log);
      connection->exchange->inputEnded(error_number != 0 ? readFailure(*connection, error_number)
                                                         : std::string("unexpected EOF"));
    }
    next = sendOwed(*connection, Exchange::Stop::kClosing).value_or(Next::kClose);
  } catch (...) {
    return logInternalError(connection->service);
  }
  wait(std::move(connection), next);
}

// What the connection does once it has done all it can: it closes, or waits for `next`.
void wait(std::unique_ptr<Connection> connection, Next next) {
  if (next == Next::kClose) return close(std::move(connection));
  if (connection->exchange) {
    connection->exchange->copyLeftOver();
    if (connection->exchange->isIdle()) ExchangeReserve::giveBack(std::move(connection->exchange));
  }
  if (next == Next::kBytes) next = admit(*connection);
  if (next == Next::kClose) return close(std::move(connection));
  if (next == Next::kMemory) return waitForMemory(std::move(connection));
  park(std::move(connection), next);
}

// The round's lines are written: sends the replies owed, then goes on.
void afterLines(std::unique_ptr<Watcher> watcher, std::string_view handed_over) {
  std::unique_ptr<Connection> connection(static_cast<Connection*>(watcher.release()));
  Next next = Next::kClose;
  try {
    Exchange* exchange = connection->exchange.get();
    if (!exchange) {
      next = sendHandedOver(*connection, handed_over);
    } else if (const std::optional<Next> after = sendOwed(*connection, exchange->stopped())) {
      next = *after;
    } else {
      next = serveAndSend(*connection);
    }
  } catch (...) {
    return logInternalError(connection->service);
  }
  wait(std::move(connection), next);
}

// The readiness handler: advances the connection over what the socket allows now, then waits
// for what it needs next.
void onReady(std::unique_ptr<Connection> connection, Next awaited) {
  Next next = Next::kClose;
  try {
    if (!connection->exchange) connection->exchange = ExchangeReserve::take();
    if (awaited == Next::kWritable) {
      next = onWritable(*connection);
    } else if (!read(*connection)) {
      next = Next::kBytes;
    } else {
      // The lines go into the round open on this thread, and the replies wait for its write.
      Round& round = Round::onThisThread();
      round.join(connection->service.log, connection->socket.loop());
      connection->exchange->serve(connection->service, connection->peer);
      connection->exchange->copyLeftOver();  // the read buffer is the next connection's
      if (connection->exchange->handOverReplies(round.replies())) {
        ExchangeReserve::giveBack(std::move(connection->exchange));
      }
      return round.await(std::move(connection), afterLines);
    }
  } catch (...) {
    return logInternalError(connection->service);
  }
  wait(std::move(connection), next);
}

void Connection::onEvents(std::uint32_t events) {
  socket.note(events);
  if (!EventLoop::parks(*this)) return;
  if (awaited == Next::kMemory) {
    if (!socket.peerEnded()) return;
    Holdings::onThisThread().stopWaiting(*this);
    return endWhileWaiting(unpark());
  }
  if (mayGoOn()) onReady(unpark(), awaited);
}

void Connection::shed(Shortage shortage) {
  std::unique_ptr<Connection> connection = unpark();
  Next next = Next::kClose;
  try {
    next = shedRequest(*connection);
  } catch (...) {
    return logInternalError(connection->service);
  }
  // Short of descriptors, it goes as soon as its reply has been tried.
  if (shortage == Shortage::kDescriptors) return release(std::move(connection));
  wait(std::move(connection), next);
}

void Connection::retry() {
  const std::size_t room = exchange->roomWanted();
  const std::size_t counted = exchange->share().holding().bytes;
  if (room > counted && !service.budget.admits(Phase::kBody, room - counted)) return;
  Holdings::onThisThread().stopWaiting(*this);
  if (room > 0) exchange->setRoomAside(room);
  std::unique_ptr<Connection> connection = unpark();
  connection->awaited = Next::kBytes;
  park(std::move(connection), Next::kBytes);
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

std::size_t shedForDescriptors(std::size_t count) {
  return Holdings::onThisThread().shedForDescriptors(count);
}

void serveOne(int fd, std::string peer, const Router& router, Logger& log) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  // Declared before the loop, whose connections it counts until the loop has let them go.
  MemoryBudget budget(processMemoryBudget());
  const Service service{.router = router, .log = log, .budget = budget, .rethrows = true};
  EventLoop loop;
  try {
    adopt(loop, fd, std::move(peer), service);
    while (!loop.idle()) loop.runOnce();
  } catch (...) {
    Round::onThisThread().drop();
    throw;
  }
}

}  // namespace telemetry::http
