#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace telemetry::http {

// Something that an event loop tells of its descriptor's readiness, or runs when it is due.
class Watcher {
 public:
  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  virtual ~Watcher() = default;

  // Its descriptor is ready for `events` (EPOLLIN, EPOLLOUT, EPOLLHUP, ...), or 0 when the loop
  // runs it as due, deferred or for its alarm. Runs on the loop's thread.
  virtual void onEvents(std::uint32_t events) = 0;

 private:
  friend class EventLoop;
  enum class Place : std::uint8_t { kOut, kWaiting, kDue };

  Watcher* prev_ = nullptr;  // in the loop's list of its place
  Watcher* next_ = nullptr;
  Place place_ = Place::kOut;
};

// One thread's event loop over its own epoll instance. Descriptors are registered once, and
// their readiness is delivered to their watchers until they are closed: a watcher that waits
// again needs no call to the system for it. The loop holds the watchers that wait, so that
// nothing else owns a connection between its events, and closes them when it goes.
//
// Each turn waits for readiness (not at all when something is due), delivers it, then runs the
// watchers that were due, then the deferred ones: what the readiness at hand started ends
// after all of it has been delivered.
//
// Every function runs on the loop's thread, but for watch() and stop(), which any thread may
// call.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the epoll instance and the descriptor that stop() wakes it with: two descriptors.
  // Throws std::system_error when the system gives neither.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Delivers `fd`'s readiness for `events` (EPOLLET among them for edge-triggered) to
  // `watcher` until `fd` is closed or unwatched; returns 0, or the error number.
  int watch(int fd, std::uint32_t events, Watcher& watcher);
  // The same for a descriptor that is watched already, now for `watcher`.
  int rewatch(int fd, std::uint32_t events, Watcher& watcher);
  int unwatch(int fd);

  // Holds `watcher` while it waits, its events still delivered to it; when `due`, it is also
  // run, as due, in this turn or the next. Cannot fail.
  void park(std::unique_ptr<Watcher> watcher, bool due);
  // Whether `watcher` is held by park().
  static bool parks(const Watcher& watcher) { return watcher.place_ != Watcher::Place::kOut; }
  // Hands a held watcher back to its caller. Cannot fail.
  std::unique_ptr<Watcher> unpark(Watcher& watcher);

  // Runs `watcher`, which the loop does not hold and which outlives its use, at the end of
  // this turn. Once per call.
  void defer(Watcher& watcher);
  // Runs `watcher` once `when` has passed; one alarm for each watcher, a later call replacing
  // it.
  void setAlarm(Clock::time_point when, Watcher& watcher);
  // `watcher` is going: no readiness already taken from the system reaches it, nor its alarm.
  void forget(const Watcher& watcher);

  // One turn. A watcher's exception leaves it; the next turn goes on where it stopped.
  void runOnce();
  // Turns until stop() has been called.
  void run();
  // Ends run() after the turn at hand; from any thread.
  void stop();
  // Nothing is held, due, deferred or left undelivered: a loop driven by runOnce() is done.
  bool idle() const;

 private:
  static constexpr std::size_t kEventsPerTurn = 128;

  struct List {
    Watcher* head = nullptr;
    Watcher* tail = nullptr;
    std::size_t size = 0;
  };

  void waitForEvents();
  void deliverEvents();
  void runAlarms();
  void runDue();
  void runDeferred();
  List& listOf(Watcher::Place place) { return place == Watcher::Place::kDue ? due_ : waiting_; }
  void link(Watcher& watcher, Watcher::Place place);
  void unlink(Watcher& watcher);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::array<epoll_event, kEventsPerTurn> events_{};
  std::size_t event_count_ = 0;
  std::size_t next_event_ = 0;
  List waiting_;
  List due_;
  std::vector<Watcher*> deferred_;
  struct Alarm {
    Clock::time_point at;
    Watcher* watcher;
  };
  std::vector<Alarm> alarms_;  // one for each watcher that has one
};

}  // namespace telemetry::http
