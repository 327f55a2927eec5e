#include "telemetry/http/listener.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <fstream>
#include <optional>
#include <thread>

#include "telemetry/error_text.hpp"
#include "telemetry/http/accept_retry.hpp"
#include "telemetry/http/connection.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/worker_pool.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;

int largestBacklog() {
  int backlog = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> backlog;
  return backlog > 0 ? backlog : SOMAXCONN;
}

void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accepts one connection and hands it to `take`, or waits out a transient failure. Returns
// the failure that ends accepting, if this was one.
std::optional<std::string> acceptOne(const Listener& listener, Logger& log, AcceptRetry& retry,
                                     const TakeConnection& take) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    Accepted accepted(fd);
    retry.accepted();
    setNoDelay(accepted.fd());
    take(std::move(accepted), reinterpret_cast<const sockaddr*>(&peer), length);
    return std::nullopt;
  }
  const int error_number = errno;
  const AcceptRetry::Decision decision = retry.failed(error_number);
  if (decision.step == AcceptRetry::Step::kGiveUp) return listener.acceptFailure(error_number);
  if (decision.step == AcceptRetry::Step::kWait) {
    log.line("http: Accept error: " + listener.acceptFailure(error_number) + "; retrying in " +
             retryDelayText(decision.delay));
    std::this_thread::sleep_for(decision.delay);
  }
  return std::nullopt;
}

// Logs what an accept threw, as the event loops log theirs. With memory short, the line itself
// may not be made: it is lost then, like a line whose write fails.
void logThrown(Logger& log, const std::exception& thrown) noexcept {
  try {
    log.line(std::string("http: ") + thrown.what());
  } catch (...) {
  }
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Listener::open() {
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
  return roomForConnection();
}

std::string Listener::acceptFailure(int error_number) const {
  const std::string own = ipv6_ ? "[::]:" : "0.0.0.0:";
  return "accept tcp " + own + std::to_string(port_) + ": accept4: " + systemReason(error_number);
}

const sockaddr* Listener::address() {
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

std::string Listener::listenFailure(const char* call) const {
  return "listen tcp :" + std::to_string(port_) + ": " + call + ": " + systemReason(errno);
}

// The process's open-file limit is the one failure of accept that never passes: nothing else
// holds descriptors at start-up for it to wait for. Other failures of the probe pass, and are
// left to the accept loop.
std::string Listener::roomForConnection() const {
  const int probe = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return {};
  }
  if (errno != EMFILE) return {};
  return "listen tcp :" + std::to_string(port_) +
         ": no descriptor left for a connection: " + systemReason(EMFILE);
}

Accepted::~Accepted() {
  if (fd_ >= 0) ::close(fd_);
}

std::string acceptConnections(const Listener& listener, Logger& log, const TakeConnection& take) {
  AcceptRetry retry;
  for (;;) {
    try {
      if (std::optional<std::string> failure = acceptOne(listener, log, retry, take)) {
        return std::move(*failure);
      }
    } catch (const std::exception& thrown) {
      logThrown(log, thrown);
    }
  }
}

std::string listenAndServe(const ServerOptions& options) {
  // Declared before the pool, whose loops serve connections with them until they are joined.
  MemoryBudget budget(processMemoryBudget());
  const Service service{.router = *options.router, .log = *options.log, .budget = budget};
  // Every loop is whole before the first connection can come.
  WorkerPool pool(*options.log);
  if (!pool.failure().empty()) return pool.failure();
  Listener listener(options.port);
  if (std::string failure = listener.open(); !failure.empty()) return failure;
  return acceptConnections(
      listener, *options.log,
      [&pool, &service](Accepted socket, const sockaddr* peer, socklen_t peer_length) {
        asio::io_context& context = pool.next();
        asio::post(context,
                   [&context, socket = std::move(socket), ipv6 = peer->sa_family == AF_INET6,
                    text = peerAddressText(peer, peer_length), &service]() mutable {
                     adopt(context, socket.release(), ipv6, std::move(text), service);
                   });
      });
}

}  // namespace telemetry::http
