#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/http/accept_retry.hpp"
#include "telemetry/http/event_loop.hpp"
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

  // Opens the listener, non-blocking, on `port` (0: one the system picks); returns the
  // failure's text, empty on success. Where the open-file limit leaves no descriptor for a
  // connection beside it, the listener could accept nothing, so that fails too.
  std::string open();

  int fd() const { return fd_; }

  // The text of an accept that failed with `error_number`.
  std::string acceptFailure(int error_number) const;
  // The text of opening the listener that failed in `call` with `error_number`.
  std::string listenFailure(const char* call, int error_number) const;

 private:
  const sockaddr* address();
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

// Takes one accepted connection on to be served on `loop`, the loop that accepted it, on whose
// thread it runs: its socket and its peer's address.
using TakeConnection = std::function<void(EventLoop& loop, Accepted socket, const sockaddr* peer,
                                          socklen_t peer_length)>;
// Frees up to `count` descriptors that connections of the calling loop hold while they serve
// nobody or wait; returns how many.
using FreeDescriptors = std::function<std::size_t(std::size_t count)>;

// Accepting on one listener from every event loop that serves its connections. Each loop
// watches the listener, exclusively, so that a new connection wakes one loop that waits rather
// than all, and accepts until the queue is empty, handing each connection to `take` on its own
// thread: no connection crosses threads. Failures are decided for the listener as a whole, by
// one AcceptRetry: a transient one in any loop stops every loop's accepting for the delay, with
// one plain line on `log`, and the next accept that gets a connection, in any loop, starts the
// delays over. A loop that runs out of descriptors first frees some through `free`, so that
// the accept after the delay can take a connection; and one that meets the limit with no
// connection queued has nothing to accept, and says nothing. An exception that taking a
// connection throws (memory running out, say) is logged there too, and that connection is
// closed; accepting goes on. Any other failure ends accepting in every loop.
class Accepting {
 public:
  Accepting(const Listener& listener, Logger& log, TakeConnection take,
            FreeDescriptors free = nullptr);
  ~Accepting();
  Accepting(const Accepting&) = delete;
  Accepting& operator=(const Accepting&) = delete;

  // Accepts on `loop` too, once the listener is open; returns 0, or the error number of
  // watching it. From any thread. Every loop must stop using it before it goes.
  int acceptOn(EventLoop& loop);

  // Waits until accepting has ended; returns the failure that ended it.
  std::string awaitEnd();
  // That failure, or empty while accepting goes on.
  std::string failure() const;

 private:
  class OnLoop;
  using Clock = EventLoop::Clock;

  // What a loop does after an accept that failed: accept again, wait until `resume_at`, or
  // stop.
  struct AfterFailure {
    AcceptRetry::Step step;
    Clock::time_point resume_at;
  };

  void accepted();
  AfterFailure failed(int error_number);
  Clock::time_point resumeAt() const;
  bool ended() const;

  const Listener& listener_;
  Logger& log_;
  const TakeConnection take_;
  const FreeDescriptors free_;
  std::vector<std::unique_ptr<OnLoop>> loops_;
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable ended_signal_;
  AcceptRetry retry_;
  Clock::time_point resume_at_{};
  std::atomic<bool> waited_{false};  // a delay was waited since the last connection came
  std::string failure_;
  bool ended_ = false;
};

}  // namespace telemetry::http
