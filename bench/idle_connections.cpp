// Holds many idle keep-alive connections open on a server, for bench/load to measure what each
// one costs the server in memory.
//
//   idle_connections PORT COUNT TIMEOUT_SECONDS
//
// Opens COUNT connections to 127.0.0.1:PORT, sends one report on each and reads its whole
// reply, a few hundred connections at a time, then prints "ready OK FAILED" and keeps every
// connection open until standard input ends. Exits 0 when all replies were 200 with the
// expected body, 1 otherwise, 2 on a usage error or when TIMEOUT_SECONDS pass first.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {
namespace {

constexpr std::string_view kRequest =
    "POST /v1 HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 33\r\n"
    "\r\n"
    "{\"version\":\"1.0\",\"model\":\"bench\"}";
constexpr std::string_view kExpectedBody = "{\"problems\":[]}\n";
// Connections being opened or waiting for their reply at once: well under the listen backlog,
// so no handshake waits for a retransmission.
constexpr std::size_t kInFlight = 256;

enum class Stage { kConnecting, kAwaitingReply, kIdle, kFailed };

struct Connection {
  int fd = -1;
  Stage stage = Stage::kConnecting;
  std::string reply;
};

using Clock = std::chrono::steady_clock;

// The value of the Content-Length field in `head`, or -1 when there is none.
long contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  const std::size_t at = lower.find(kName);
  if (at == std::string::npos) return -1;
  return std::strtol(lower.c_str() + at + kName.size(), nullptr, 10);
}

// Whether `reply` holds a whole response yet; sets `good` to whether it is the expected one.
bool replyComplete(const std::string& reply, bool& good) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string_view head(reply.data(), head_end);
  const long length = contentLength(head);
  const std::size_t body_start = head_end + 4;
  if (length < 0) {
    good = false;
    return true;
  }
  if (reply.size() < body_start + std::size_t(length)) return false;
  good = head.starts_with("HTTP/1.1 200 ") &&
         std::string_view(reply).substr(body_start) == kExpectedBody;
  return true;
}

class Holder {
 public:
  Holder(unsigned short port, std::size_t count) : connections_(count) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(port);
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  }

  // Opens and answers every connection; returns false when the deadline passes first.
  bool openAll(Clock::time_point deadline) {
    std::vector<epoll_event> events(kInFlight);
    while (settled_ < connections_.size()) {
      while (next_ < connections_.size() && next_ - settled_ < kInFlight) start(next_++);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), int(left.count()));
      if (n < 0 && errno != EINTR) return false;
      for (int i = 0; i < n; ++i) advance(events[i].data.u64);
    }
    return true;
  }

  std::size_t failed() const { return failed_; }
  std::size_t idle() const { return settled_ - failed_; }

 private:
  void start(std::size_t index) {
    Connection& c = connections_[index];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(c);
    const int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    if (rc != 0 && errno != EINPROGRESS) return fail(c);
    epoll_event event{.events = EPOLLOUT | EPOLLIN, .data = {.u64 = index}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) return fail(c);
  }

  void advance(std::size_t index) {
    Connection& c = connections_[index];
    if (c.stage == Stage::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return fail(c);
      // The request is far smaller than any socket buffer: one write takes it whole.
      if (::write(c.fd, kRequest.data(), kRequest.size()) != ssize_t(kRequest.size())) {
        return fail(c);
      }
      c.stage = Stage::kAwaitingReply;
      epoll_event event{.events = EPOLLIN, .data = {.u64 = index}};
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
      return;
    }
    if (c.stage != Stage::kAwaitingReply) return;
    char chunk[4096];
    const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return fail(c);
    c.reply.append(chunk, std::size_t(n));
    bool good = false;
    if (!replyComplete(c.reply, good)) return;
    if (!good) return fail(c);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.stage = Stage::kIdle;
    c.reply = std::string();
    ++settled_;
  }

  void fail(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.stage = Stage::kFailed;
    ++failed_;
    ++settled_;
  }

  std::vector<Connection> connections_;
  sockaddr_in address_{};
  int epoll_ = -1;
  std::size_t next_ = 0;
  std::size_t settled_ = 0;
  std::size_t failed_ = 0;
};

// Waits until standard input ends or the deadline passes.
void awaitEndOfInput(Clock::time_point deadline) {
  char sink[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd input{.fd = 0, .events = POLLIN, .revents = 0};
    if (::poll(&input, 1, int(left.count())) > 0 && ::read(0, sink, sizeof sink) <= 0) return;
  }
}

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT TIMEOUT_SECONDS\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto count = static_cast<std::size_t>(std::atol(argv[2]));
  const auto deadline = telemetry::Clock::now() + std::chrono::seconds(std::atol(argv[3]));
  telemetry::Holder holder(port, count);
  if (!holder.openAll(deadline)) {
    std::fprintf(stderr, "idle_connections: timed out with %zu of %zu connections idle\n",
                 holder.idle(), count);
    return 2;
  }
  std::printf("ready %zu %zu\n", holder.idle(), holder.failed());
  std::fflush(stdout);
  telemetry::awaitEndOfInput(deadline);
  return holder.failed() == 0 ? 0 : 1;
}
