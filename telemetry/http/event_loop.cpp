/*
 * Waits on one epoll instance and calls back watchers, a turn at a time. A batch of readiness is
 * taken from the system and handed out; then passed alarms, due watchers and deferred ones run,
 * through onEvents(0). Parked watchers are owned through two intrusive lists, so moving one
 * allocates nothing. The batch, the alarms and the deferred queue hold bare pointers, which must
 * not outlive their watchers.
 */
#include "telemetry/http/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace telemetry::http {
namespace {

std::system_error systemError(const char* call) {
  return std::system_error(errno, std::system_category(), call);
}

}  // namespace

EventLoop::EventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw systemError("epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: once stopped, every turn is woken at once
  // The member's own address marks the wake-up descriptor, as no watcher can share it.
  event.data.ptr = &wake_fd_;
  if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    // Built before the close() calls, which may overwrite errno.
    const std::system_error failure = systemError(wake_fd_ < 0 ? "eventfd" : "epoll_ctl");
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(epoll_fd_);
    throw failure;
  }
}

EventLoop::~EventLoop() {
  for (List* list : {&waiting_, &due_}) {
    while (list->head) unpark(*list->head).reset();
  }
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

int EventLoop::watch(int fd, std::uint32_t events, Watcher& watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &watcher;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

// Replaces both mask and pointer in the kernel; readiness already in the batch still carries the
// earlier watcher until forget() blanks it.
int EventLoop::rewatch(int fd, std::uint32_t events, Watcher& watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &watcher;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

int EventLoop::unwatch(int fd) {
  epoll_event ignored{};
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ignored) == 0 ? 0 : errno;
}

void EventLoop::park(std::unique_ptr<Watcher> watcher, bool due) {
  link(*watcher.release(), due ? Watcher::Place::kDue : Watcher::Place::kWaiting);
}

std::unique_ptr<Watcher> EventLoop::unpark(Watcher& watcher) {
  unlink(watcher);
  return std::unique_ptr<Watcher>(&watcher);
}

void EventLoop::defer(Watcher& watcher) { deferred_.push_back(&watcher); }

void EventLoop::setAlarm(Clock::time_point when, Watcher& watcher) {
  for (Alarm& alarm : alarms_) {
    if (alarm.watcher == &watcher) {
      alarm.at = when;
      return;
    }
  }
  alarms_.push_back({when, &watcher});
}

void EventLoop::forget(const Watcher& watcher) {
  for (std::size_t i = next_event_; i < event_count_; ++i) {
    // Blanked rather than removed, so the batch's indices stay valid; deliverEvents() skips null.
    if (events_[i].data.ptr == &watcher) events_[i].data.ptr = nullptr;
  }
  std::erase_if(alarms_, [&watcher](const Alarm& alarm) { return alarm.watcher == &watcher; });
}

void EventLoop::runOnce() {
  // After a watcher threw, the rest of the old batch is delivered before a new wait may overwrite
  // it.
  if (next_event_ == event_count_) waitForEvents();
  deliverEvents();
  runAlarms();
  runDue();
  runDeferred();
}

void EventLoop::run() {
  while (!stopped_.load(std::memory_order_acquire)) runOnce();
}

void EventLoop::stop() {
  stopped_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

// Alarms do not count: a loop with only an alarm pending is idle.
bool EventLoop::idle() const {
  return waiting_.size == 0 && due_.size == 0 && deferred_.empty() && next_event_ == event_count_;
}

void EventLoop::waitForEvents() {
  int timeout = -1;
  if (due_.size != 0 || !deferred_.empty()) {
    timeout = 0;
  } else if (!alarms_.empty()) {
    const auto first = std::min_element(alarms_.begin(), alarms_.end(),
                                        [](const Alarm& a, const Alarm& b) { return a.at < b.at; });
    // Rounded up, so 0.3 ms left waits 1 ms instead of spinning at 0. An alarm 1.5 ms past gives
    // -1, which epoll_wait would take as forever, hence the clamp to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->at - Clock::now());
    timeout = int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }
  const int count = ::epoll_wait(epoll_fd_, events_.data(), int(events_.size()), timeout);
  // A failed wait, such as one interrupted by a signal, counts as an empty batch, and the turn
  // goes on.
  event_count_ = count > 0 ? std::size_t(count) : 0;
  next_event_ = 0;
}

void EventLoop::deliverEvents() {
  while (next_event_ < event_count_) {
    // Copied and stepped past before the call, so a throwing watcher does not get the same event
    // again.
    const epoll_event event = events_[next_event_++];
    if (event.data.ptr == &wake_fd_ || event.data.ptr == nullptr) continue;
    static_cast<Watcher*>(event.data.ptr)->onEvents(event.events);
  }
}

// Each alarm that has passed is taken off before its watcher runs, which may set it again.
void EventLoop::runAlarms() {
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < alarms_.size();) {
    if (alarms_[i].at > now) {
      ++i;
      continue;
    }
    Watcher& watcher = *alarms_[i].watcher;
    // The next alarm slides into slot `i`, so `i` stays put; an index also survives callbacks that
    // grow the vector.
    alarms_.erase(alarms_.begin() + std::ptrdiff_t(i));
    watcher.onEvents(0);
  }
}

// Those made due while these run wait for the next turn, after the readiness that came
// meanwhile.
void EventLoop::runDue() {
  // The head is tested too, since a callback may unpark others that were counted.
  for (std::size_t count = due_.size; count > 0 && due_.head; --count) {
    Watcher& watcher = *due_.head;
    unlink(watcher);
    // Moved before the call, so the loop still owns the watcher and the callback may unpark it.
    link(watcher, Watcher::Place::kWaiting);
    watcher.onEvents(0);
  }
}

void EventLoop::runDeferred() {
  // The count is fixed first: a watcher deferred by a callback waits for the next turn, whose wait
  // then has timeout 0.
  for (std::size_t count = deferred_.size(); count > 0; --count) {
    Watcher& watcher = *deferred_.front();
    deferred_.erase(deferred_.begin());
    watcher.onEvents(0);
  }
}

void EventLoop::link(Watcher& watcher, Watcher::Place place) {
  List& list = listOf(place);
  watcher.place_ = place;
  watcher.prev_ = list.tail;
  watcher.next_ = nullptr;
  (list.tail ? list.tail->next_ : list.head) = &watcher;
  list.tail = &watcher;
  ++list.size;
}

void EventLoop::unlink(Watcher& watcher) {
  // The watcher must be in a list: for kOut this would pick `waiting_` and spoil its size.
  List& list = listOf(watcher.place_);
  (watcher.prev_ ? watcher.prev_->next_ : list.head) = watcher.next_;
  (watcher.next_ ? watcher.next_->prev_ : list.tail) = watcher.prev_;
  --list.size;
  watcher.prev_ = watcher.next_ = nullptr;
  watcher.place_ = Watcher::Place::kOut;
}

}  // namespace telemetry::http
