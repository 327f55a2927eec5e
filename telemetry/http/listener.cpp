#include "telemetry/http/listener.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>

#include "telemetry/error_text.hpp"
#include "telemetry/http/connection.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/worker_pool.hpp"
#include "telemetry/large_buffers.hpp"

namespace telemetry::http {
namespace {

int largestBacklog() {
  int backlog = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> backlog;
  return backlog > 0 ? backlog : SOMAXCONN;
}

// Set on the listener, so that each accepted socket has it from the start with no call of its
// own. A listener without it still serves.
void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool isOutOfDescriptors(int error_number) {
  return error_number == EMFILE || error_number == ENFILE;
}

// Whether a connection waits in the listener's queue. The system finds a descriptor for the
// connection before it looks at the queue, so an accept at the limit fails even when there is
// nothing to accept.
bool connectionQueued(int listener_fd) {
  pollfd queued{listener_fd, POLLIN, 0};
  return ::poll(&queued, 1, 0) == 1 && (queued.revents & POLLIN) != 0;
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
  constexpr int kType = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
  fd_ = ::socket(AF_INET6, kType, 0);
  ipv6_ = fd_ >= 0;
  if (!ipv6_ && errno == EAFNOSUPPORT) fd_ = ::socket(AF_INET, kType, 0);
  if (fd_ < 0) return listenFailure("socket", errno);
  const int off = 0;
  const int on = 1;
  if (ipv6_ && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return listenFailure("setsockopt", errno);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return listenFailure("setsockopt", errno);
  }
  if (::bind(fd_, address(), ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
    return listenFailure("bind", errno);
  }
  setNoDelay(fd_);
  if (::listen(fd_, largestBacklog()) != 0) return listenFailure("listen", errno);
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

std::string Listener::listenFailure(const char* call, int error_number) const {
  return "listen tcp :" + std::to_string(port_) + ": " + call + ": " + systemReason(error_number);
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

// One loop's share of accepting. Its registration is level-triggered: a loop that stops
// accepting with connections still queued is told of them again on its next turn.
class Accepting::OnLoop final : public Watcher {
 public:
  static constexpr int kAcceptsPerTurn = 16;
  // After the system refused to watch the listener again, how long until the next try.
  static constexpr std::chrono::milliseconds kRewatchDelay{5};

  OnLoop(Accepting& accepting, EventLoop& loop) : accepting_(accepting), loop_(loop) {}

  // Set before the registration, which the loop's thread may act on at once.
  int watch() {
    watching_ = true;
    const int failure = loop_.watch(accepting_.listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, *this);
    if (failure != 0) watching_ = false;
    return failure;
  }

  // The listener's readiness while it watches it; its alarm while it waits out a delay.
  void onEvents(std::uint32_t) override {
    if (watching_) return acceptAll();
    if (accepting_.ended()) return;
    if (const Clock::time_point resume_at = accepting_.resumeAt(); Clock::now() < resume_at) {
      return loop_.setAlarm(resume_at, *this);
    }
    if (watch() != 0) loop_.setAlarm(Clock::now() + kRewatchDelay, *this);
  }

 private:
  // Accepts what the queue holds, up to a turn's worth: the loop's other connections have
  // their turn before more are taken, and loops that wait are woken for what comes meanwhile.
  void acceptAll() {
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(accepting_.listener_.fd(), reinterpret_cast<sockaddr*>(&peer),
                               &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        accepting_.accepted();
        take(Accepted(fd), reinterpret_cast<const sockaddr*>(&peer), length);
        continue;
      }
      const int error_number = errno;
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) return;
      if (isOutOfDescriptors(error_number)) {
        if (!connectionQueued(accepting_.listener_.fd())) return;
        if (accepting_.free_) accepting_.free_(kAcceptsPerTurn);
        // Another loop, woken for the same connection, may have taken it meanwhile.
        if (!connectionQueued(accepting_.listener_.fd())) return;
      }
      const AfterFailure after = accepting_.failed(error_number);
      if (after.step == AcceptRetry::Step::kAcceptAgain) continue;
      loop_.unwatch(accepting_.listener_.fd());
      watching_ = false;
      if (after.step == AcceptRetry::Step::kWait) loop_.setAlarm(after.resume_at, *this);
      return;
    }
  }

  void take(Accepted socket, const sockaddr* peer, socklen_t length) {
    try {
      accepting_.take_(loop_, std::move(socket), peer, length);
    } catch (const std::exception& thrown) {
      logThrown(accepting_.log_, thrown);
    }
  }

  Accepting& accepting_;
  EventLoop& loop_;
  bool watching_ = false;
};

Accepting::Accepting(const Listener& listener, Logger& log, TakeConnection take,
                     FreeDescriptors free)
    : listener_(listener), log_(log), take_(std::move(take)), free_(std::move(free)) {}

Accepting::~Accepting() = default;

int Accepting::acceptOn(EventLoop& loop) {
  std::unique_lock lock(mutex_);
  loops_.push_back(std::make_unique<OnLoop>(*this, loop));
  OnLoop& on_loop = *loops_.back();
  lock.unlock();
  return on_loop.watch();
}

std::string Accepting::awaitEnd() {
  std::unique_lock lock(mutex_);
  ended_signal_.wait(lock, [this] { return ended_; });
  return failure_;
}

std::string Accepting::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

void Accepting::accepted() {
  if (!waited_.load(std::memory_order_relaxed)) return;
  const std::lock_guard lock(mutex_);
  retry_.accepted();
  waited_.store(false, std::memory_order_relaxed);
}

// A failure met while the listener waits out a delay is another loop's sight of the same
// shortage: that loop waits out the same delay, and the delays run on only after it.
Accepting::AfterFailure Accepting::failed(int error_number) {
  const std::lock_guard lock(mutex_);
  if (ended_) return {AcceptRetry::Step::kGiveUp, {}};
  const Clock::time_point now = Clock::now();
  if (now < resume_at_) return {AcceptRetry::Step::kWait, resume_at_};
  const AcceptRetry::Decision decision = retry_.failed(error_number);
  if (decision.step == AcceptRetry::Step::kGiveUp) {
    failure_ = listener_.acceptFailure(error_number);
    ended_ = true;
    ended_signal_.notify_all();
  } else if (decision.step == AcceptRetry::Step::kWait) {
    log_.line("http: Accept error: " + listener_.acceptFailure(error_number) + "; retrying in " +
              retryDelayText(decision.delay));
    resume_at_ = now + decision.delay;
    waited_.store(true, std::memory_order_relaxed);
  }
  return {decision.step, resume_at_};
}

Accepting::Clock::time_point Accepting::resumeAt() const {
  const std::lock_guard lock(mutex_);
  return resume_at_;
}

bool Accepting::ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

std::string listenAndServe(const ServerOptions& options) {
  // Declared before the pool, whose loops serve and accept with them until they are joined.
  MemoryBudget budget(processMemoryBudget());
  const Service service{.router = *options.router, .log = *options.log, .budget = budget};
  Listener listener(options.port);
  Accepting accepting(
      listener, *options.log,
      [&service](EventLoop& loop, Accepted socket, const sockaddr* peer, socklen_t peer_length) {
        std::string text = peerAddressText(peer, peer_length);
        adopt(loop, socket.release(), std::move(text), service);
      },
      shedForDescriptors);
  // Every loop is whole before the first connection can come.
  WorkerPool pool(*options.log);
  if (!pool.failure().empty()) return pool.failure();
  large_buffers::setBoundPerThread(
      large_buffers::boundPerThreadFor(budget.limit(), pool.loops().size()));
  if (std::string failure = listener.open(); !failure.empty()) return failure;
  for (const std::unique_ptr<EventLoop>& loop : pool.loops()) {
    if (const int failure = accepting.acceptOn(*loop)) {
      return listener.listenFailure("epoll_ctl", failure);
    }
  }
  return accepting.awaitEnd();
}

}  // namespace telemetry::http
