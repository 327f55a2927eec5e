#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <utility>

#include "telemetry/http/router.hpp"
#include "telemetry/log.hpp"

namespace telemetry::http {

struct ServerOptions {
  unsigned short port = 9999;
  Router* router = nullptr;
  Logger* log = nullptr;  // for the server's own plain lines and the lines of the requests
};

// Opens the listener on every local address (one IPv6 socket that takes IPv4 peers too, or
// IPv4 alone where the system has no IPv6), and serves until opening or accepting fails for
// good. Returns that failure's text, such as "listen tcp :9999: bind: address already in use".
std::string listenAndServe(const ServerOptions& options);

// The listening socket and the texts that its failures carry.
class Listener {
 public:
  explicit Listener(unsigned short port) : port_(port) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listener on `port` (0: one the system picks); returns the failure's text, empty
  // on success. Where the open-file limit leaves no descriptor for a connection beside it, the
  // listener could accept nothing, so that fails too.
  std::string open();

  int fd() const { return fd_; }

  // The text of an accept that failed with `error_number`.
  std::string acceptFailure(int error_number) const;

 private:
  const sockaddr* address();
  std::string listenFailure(const char* call) const;
  std::string roomForConnection() const;

  unsigned short port_;
  int fd_ = -1;
  bool ipv6_ = false;
  sockaddr_in6 address6_{};
  sockaddr_in address4_{};
};

// An accepted socket on its way to its connection: closed if it never gets there, so that
// no path after the accept loses it.
class Accepted {
 public:
  explicit Accepted(int fd) : fd_(fd) {}
  Accepted(Accepted&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Accepted& operator=(Accepted&&) = delete;
  ~Accepted();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Takes one accepted connection on to be served: its socket and its peer's address.
using TakeConnection =
    std::function<void(Accepted socket, const sockaddr* peer, socklen_t peer_length)>;

// Accepts connections on the open `listener`, over and over, and hands each to `take`.
// Transient failures are waited out with growing delays, each with a plain line on `log`. An
// exception that taking a connection throws (memory running out, say) is logged there too, and
// that connection is closed; accepting goes on. Returns the failure that ends accepting.
std::string acceptConnections(const Listener& listener, Logger& log, const TakeConnection& take);

}  // namespace telemetry::http
