#include "telemetry/http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include "telemetry/error_text.hpp"
#include "telemetry/http/connection.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/worker_pool.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;

// The listening socket and the texts that its failures carry.
class Listener {
 public:
  explicit Listener(unsigned short port) : port_(port) {}
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the listener; returns the failure's text, empty on success.
  std::string open() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ipv6_ = fd_ >= 0;
    if (!ipv6_ && errno == EAFNOSUPPORT) fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return listenFailure("socket");
    const int off = 0;
    const int on = 1;
    if (ipv6_ && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return listenFailure("setsockopt");
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      return listenFailure("setsockopt");
    }
    if (::bind(fd_, address(), ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
      return listenFailure("bind");
    }
    if (::listen(fd_, largestBacklog()) != 0) return listenFailure("listen");
    return {};
  }

  int fd() const { return fd_; }

  std::string acceptFailure(int error_number) const {
    const std::string own = ipv6_ ? "[::]:" : "0.0.0.0:";
    return "accept tcp " + own + std::to_string(port_) + ": accept4: " + systemReason(error_number);
  }

 private:
  const sockaddr* address() {
    if (ipv6_) {
      address6_ = {};
      address6_.sin6_family = AF_INET6;
      address6_.sin6_addr = in6addr_any;
      address6_.sin6_port = htons(port_);
      return reinterpret_cast<const sockaddr*>(&address6_);
    }
    address4_ = {};
    address4_.sin_family = AF_INET;
    address4_.sin_addr.s_addr = htonl(INADDR_ANY);
    address4_.sin_port = htons(port_);
    return reinterpret_cast<const sockaddr*>(&address4_);
  }

  std::string listenFailure(const char* call) const {
    return "listen tcp :" + std::to_string(port_) + ": " + call + ": " + systemReason(errno);
  }

  static int largestBacklog() {
    int backlog = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> backlog;
    return backlog > 0 ? backlog : SOMAXCONN;
  }

  unsigned short port_;
  int fd_ = -1;
  bool ipv6_ = false;
  sockaddr_in6 address6_{};
  sockaddr_in address4_{};
};

// Failures that a peer can cause while its connection waits in the queue; the next accept
// is tried at once.
bool isPeerFailure(int error_number) {
  switch (error_number) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Failures that pass once resources are released: waited out with a growing delay.
bool isTransient(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ETIMEDOUT ||
         error_number == ENOBUFS || error_number == ENOMEM;
}

// The delay after `previous`: 5 ms first, then doubled, at most 1 s.
std::chrono::milliseconds nextDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() == 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

std::string delayText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// An accepted socket on its way to its connection: closed if it never gets there, so that
// no path after the accept loses it.
class Accepted {
 public:
  explicit Accepted(int fd) : fd_(fd) {}
  Accepted(Accepted&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Accepted& operator=(Accepted&&) = delete;
  ~Accepted() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

std::string listenAndServe(const ServerOptions& options) {
  // Declared before the pool, whose loops serve connections with it until they are joined.
  const Service service{.router = *options.router, .log = *options.log};
  // Every loop is whole before the first connection can come.
  WorkerPool pool(*options.log);
  if (!pool.failure().empty()) return pool.failure();
  Listener listener(options.port);
  if (std::string failure = listener.open(); !failure.empty()) return failure;
  std::chrono::milliseconds delay(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error_number = errno;
      if (isPeerFailure(error_number)) continue;
      if (!isTransient(error_number)) return listener.acceptFailure(error_number);
      delay = nextDelay(delay);
      options.log->line("http: Accept error: " + listener.acceptFailure(error_number) +
                        "; retrying in " + delayText(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    Accepted accepted(fd);
    delay = std::chrono::milliseconds(0);
    setNoDelay(accepted.fd());
    const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
    asio::io_context& context = pool.next();
    asio::post(context, [&context, accepted = std::move(accepted), ipv6 = sa->sa_family == AF_INET6,
                         text = peerAddressText(sa, length), &service]() mutable {
      adopt(context, accepted.release(), ipv6, std::move(text), service);
    });
  }
}

}  // namespace telemetry::http
