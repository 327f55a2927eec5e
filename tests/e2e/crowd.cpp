/*
 * Plays many slow clients against the service on the loopback address and measures how the service
 * copes. A crowd drives its non-blocking sockets from one thread through epoll: each client
 * connects, sends its errand, reads the reply if the errand asks for it, and then stays open and
 * silent. A client that is holding or has failed is settled, and gathering ends when all are
 * settled or time runs out. The functions at the end look from outside, through the kernel's
 * tables under /proc, at the service's connections and a process's memory.
 */
#include "tests/e2e/crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;

// Clients connecting or running their errand at once: well under the listen backlog, so no
// handshake waits for a retransmission.
constexpr std::size_t kInFlight = 256;
constexpr std::size_t kMiB = 1024 * 1024;

// Each field passed in must bring its own CRLF, as the one appended last is the blank line that
// ends the header.
std::string header(std::string_view request_line, std::string_view fields = "") {
  std::string text(request_line);
  text.append(" HTTP/1.1\r\nHost: localhost\r\n").append(fields).append("\r\n");
  return text;
}

// The first `sent` bytes of a 1 MiB report whose one long member is an array of numbers, so
// that the body holds no long string.
std::string largeReportStart(std::size_t sent) {
  // The header announces the full 1 MiB whatever `sent` is, so the service goes on waiting for the
  // rest.
  std::string text =
      header("POST /v1",
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(kMiB) + "\r\n");
  const std::size_t end = text.size() + sent;
  text.append(R"({"version":"1.0","model":"m","counts":[)");
  while (text.size() < end) text.append("1,");
  // The loop adds two bytes at a time and may pass the end by one; the cut makes the length exact.
  text.resize(end);
  return text;
}

// A 1 MiB report, but for its last byte, that is one long version of 0xFF bytes: each one
// U+FFFD once the version is taken, three bytes for one.
std::string invalidVersionOneByteShort() {
  std::string text = header("POST /v1", "Content-Length: " + std::to_string(kMiB) + "\r\n");
  const std::string_view start = R"({"version":")";
  // The opening takes 12 bytes, so 1048576 - 1 - 12 = 1048563 bytes of 0xFF follow, and the
  // closing quote never comes.
  text.append(start).append(kMiB - 1 - start.size(), '\xff');
  return text;
}

SlowClients makeSlowClients(Holding holding) {
  switch (holding) {
    case Holding::kIdleAfterOneRequest:
      return {"idle, after one request", 10000, plainReport(), 1024};
    case Holding::kPartOfAHeader:
      return {"30-40 bytes of a header",
              10000,
              {.bytes = "POST /v1 HTTP/1.1\r\nHost: localhost\r\nAc"},
              4 * 1024};
    case Holding::kQuarterOfALargeBody:
      return {"256 KiB of a 1 MiB body", 1000, {.bytes = largeReportStart(256 * 1024)}, 16 * 1024};
    case Holding::kLargeBodyOneByteShort:
      return {"a whole 1 MiB - 1 body, not yet finished",
              2000,
              {.bytes = largeReportStart(kMiB - 1)},
              16 * 1024};
    case Holding::kVersionOfInvalidBytesOneByteShort:
      return {"`{\"version\":\"` and 0xFF bytes, 1 MiB - 1 of a body",
              100,
              {.bytes = invalidVersionOneByteShort()},
              kMiB + kMiB / 4};
    case Holding::kUnreadRedirect:
      // The smallest receive buffer keeps the reply in the service rather than in our kernel.
      return {"`GET //v1?` + 1 MiB of `&`, its reply not read",
              100,
              {.bytes = header("GET //v1?" + std::string(kMiB, '&')), .receive_buffer = 1},
              26 * kMiB / 10};
  }
  std::abort();
}

// One line of the kernel's TCP table: the local port, the state and the bytes queued.
struct TableLine {
  unsigned port = 0;
  unsigned state = 0;
  std::size_t untaken = 0;
  std::size_t unread = 0;
};

// Takes the first five columns, whose numbers are hexadecimal: a local address of 0100007F:270F
// gives port 9999. The queue column holds the bytes sent but not acknowledged, a colon, and the
// bytes received but not read. False means the line lacks these parts.
bool parseTableLine(const std::string& line, TableLine& parsed) {
  std::istringstream in(line);
  std::string slot, local, remote, state, queues;
  if (!(in >> slot >> local >> remote >> state >> queues)) return false;
  const auto port_at = local.rfind(':');
  const auto rx_at = queues.find(':');
  if (port_at == std::string::npos || rx_at == std::string::npos) return false;
  parsed.port = unsigned(std::stoul(local.substr(port_at + 1), nullptr, 16));
  parsed.state = unsigned(std::stoul(state, nullptr, 16));
  parsed.untaken = std::stoul(queues.substr(0, rx_at), nullptr, 16);
  parsed.unread = std::stoul(queues.substr(rx_at + 1), nullptr, 16);
  return true;
}

// Polls the tables every 20 ms until `done` accepts them. They are looked at once even with a
// limit of zero, and once more after the last sleep, so the wait can run slightly past the limit.
template <typename Done>
bool awaitSockets(std::chrono::milliseconds limit, Done done) {
  for (const auto deadline = Clock::now() + limit; !done(serviceSockets());
       std::this_thread::sleep_for(20ms)) {
    if (Clock::now() > deadline) return false;
  }
  return true;
}

}  // namespace

// The table is built on the first call and lives until the process ends, so the reference stays
// good. A holding that kEveryHolding leaves out makes at() throw.
const SlowClients& slowClients(Holding holding) {
  static const auto table = [] {
    std::map<Holding, SlowClients> all;
    for (const Holding h : kEveryHolding) all.emplace(h, makeSlowClients(h));
    return all;
  }();
  return table.at(holding);
}

const Errand& plainReport() {
  static constexpr std::string_view kBody = R"({"version":"1.0","model":"m"})";
  static const Errand report{
      .bytes = header("POST /v1", "Content-Length: " + std::to_string(kBody.size()) + "\r\n")
                   .append(kBody),
      .reads_reply = true};
  return report;
}

// A client moves forward through these stages, skipping kReading when its errand reads no reply;
// kFailed can follow any stage before kHolding.
enum class Stage { kConnecting, kSending, kReading, kHolding, kFailed };

// One connection of the crowd. `fd` is -1 while there is no open socket, and `sent` counts the
// errand's bytes that the kernel has accepted.
struct Crowd::Client {
  int fd = -1;
  Stage stage = Stage::kConnecting;
  std::size_t sent = 0;
  std::string reply;
};

Crowd::Crowd(const Errand& errand, std::size_t count)
    : errand_(errand), clients_(count), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

Crowd::~Crowd() {
  disperse();
  ::close(epoll_);
}

// True means that every client has settled, not that every one succeeded: failed clients count as
// settled too, so the caller must also check holding().
bool Crowd::gather(Clock::time_point deadline) {
  std::vector<epoll_event> events(kInFlight);
  // Started less settled is the number in flight: of 300 clients 256 start at once, and when 10
  // have settled 10 more may start.
  while (settled_ < clients_.size()) {
    while (next_ < clients_.size() && next_ - settled_ < kInFlight) start(next_++);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left rounds to 0 and counts as expired. This also keeps a negative
    // timeout, which would wait without end, from epoll_wait.
    if (left.count() <= 0) return false;
    const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), int(left.count()));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) advance(events[std::size_t(i)].data.u64);
  }
  return true;
}

void Crowd::disperse() {
  for (Client& client : clients_) {
    if (client.fd >= 0) ::close(client.fd);
    // The destructor disperses again; without the reset it could close a descriptor that has since
    // been given to something else.
    client.fd = -1;
  }
}

void Crowd::start(std::size_t index) {
  Client& c = clients_[index];
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return fail(c);
  // Set before connecting, because the window offered in the handshake depends on the buffer's
  // size.
  if (errand_.receive_buffer > 0) {
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &errand_.receive_buffer,
                 sizeof errand_.receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A connection still in progress is the normal case; the socket turns writable once its outcome
  // is known.
  if (rc != 0 && errno != EINPROGRESS) return fail(c);
  epoll_event event{.events = EPOLLOUT, .data = {.u64 = index}};
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) return fail(c);
}

void Crowd::advance(std::size_t index) {
  Client& c = clients_[index];
  if (c.stage == Stage::kConnecting) {
    // A failed connection also wakes the client, so only SO_ERROR tells success from failure.
    // After success the same event goes on to the first send.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(c);
    c.stage = Stage::kSending;
  }
  if (c.stage == Stage::kSending) return send(c, index);
  if (c.stage == Stage::kReading) return receive(c);
}

// Sends once per event, from where the last send stopped. While bytes remain the socket stays
// registered for writing, so a large errand continues with the next event.
void Crowd::send(Client& c, std::size_t index) {
  const std::string_view rest = std::string_view(errand_.bytes).substr(c.sent);
  // Without MSG_NOSIGNAL, a connection closed by the service would raise SIGPIPE, which by default
  // ends the process.
  const ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) fail(c);
    return;
  }
  c.sent += std::size_t(n);
  if (c.sent < errand_.bytes.size()) return;
  // Holding starts once the kernel has accepted the bytes; the service may not have read them yet,
  // which is what awaitEverythingRead waits for.
  if (!errand_.reads_reply) return hold(c);
  c.stage = Stage::kReading;
  // An idle socket is nearly always writable, so staying registered for writing would wake the
  // loop again and again.
  epoll_event event{.events = EPOLLIN, .data = {.u64 = index}};
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
}

// Collects the reply over as many events as it takes and holds once it is complete with status
// 200. A connection that ends earlier, or a header without Content-Length, is a failure.
void Crowd::receive(Client& c) {
  char chunk[4096];
  const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return fail(c);
  c.reply.append(chunk, std::size_t(n));
  const std::size_t head_end = c.reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = c.reply.find(kLength);
  // A match beyond the header's end lies in the body and does not count.
  if (at == std::string::npos || at > head_end) return fail(c);
  const std::size_t length = std::strtoul(c.reply.c_str() + at + kLength.size(), nullptr, 10);
  // The 4 is the blank line's CRLF pair: a header ending at 100 with a length of 20 needs 124
  // bytes.
  if (c.reply.size() < head_end + 4 + length) return;
  if (!c.reply.starts_with("HTTP/1.1 200 ")) return fail(c);
  // Assigning a new string frees the buffer, where clear() would keep it for each held client.
  c.reply = std::string();
  hold(c);
}

// Leaves the socket open but takes it out of epoll, so nothing the service does later wakes this
// client or settles it twice.
void Crowd::hold(Client& c) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.stage = Stage::kHolding;
  ++settled_;
}

// Closing the socket also ends its epoll registration, so no later event reaches the client and it
// is counted once.
void Crowd::fail(Client& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.stage = Stage::kFailed;
  ++failed_;
  ++settled_;
}

// Times a single client from connecting to the whole reply; -1 ms stands for a failure or a passed
// limit.
std::chrono::milliseconds timeToServeAReport(std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  Crowd one(plainReport(), 1);
  if (!one.gather(start + limit) || one.holding() != 1) return -1ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

ServiceSockets serviceSockets() {
  // The states of a connection that the service has not closed yet.
  constexpr unsigned kEstablished = 0x01, kSynReceived = 0x03, kCloseWait = 0x08;
  ServiceSockets sockets;
  // A connection over IPv4 to a socket listening on IPv6 appears in the second table. A table that
  // cannot be opened adds nothing.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    for (TableLine parsed; std::getline(in, line);) {
      // Matching the local port picks the service's end of each connection; the client's end has
      // kPort as its remote port.
      if (!parseTableLine(line, parsed) || parsed.port != kPort) continue;
      // This also leaves out the listening socket, whose receive queue counts waiting connections
      // rather than bytes.
      if (parsed.state != kEstablished && parsed.state != kSynReceived &&
          parsed.state != kCloseWait) {
        continue;
      }
      ++sockets.connections;
      sockets.unread_bytes += parsed.unread;
      sockets.untaken_bytes += parsed.untaken;
    }
  }
  return sockets;
}

// Also true when there are no connections at all, so it is of use only after a crowd has gathered.
bool awaitEverythingRead(std::chrono::milliseconds limit) {
  return awaitSockets(limit, [](const ServiceSockets& s) { return s.unread_bytes == 0; });
}

bool awaitEveryConnectionClosed(std::chrono::milliseconds limit) {
  return awaitSockets(limit, [](const ServiceSockets& s) { return s.connections == 0; });
}

// Never lowers a limit. Raising the hard one needs privilege, without which setrlimit refuses and
// the result is false.
bool raiseOpenFileLimit(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  limit.rlim_cur = count;
  if (limit.rlim_max < count) limit.rlim_max = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmRSS:   5120 kB"; stol skips the spaces and stops at the unit, giving
    // 5120.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // Reached when the process is gone or its status has no such line.
  return -1;
}

}  // namespace telemetry::e2e
