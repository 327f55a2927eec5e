#include "telemetry/http/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace telemetry::http {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// A watcher that notes each time it is run, with the events and the time, and then does what
// it is told.
class Noting final : public Watcher {
 public:
  struct Run {
    std::uint32_t events;
    Clock::time_point at;
  };

  explicit Noting(std::vector<std::string>* order = nullptr, std::string name = {})
      : order_(order), name_(std::move(name)) {}

  void onEvents(std::uint32_t events) override {
    runs.push_back({events, Clock::now()});
    if (order_) order_->push_back(name_);
    if (then) then();
  }

  std::vector<Run> runs;
  std::function<void()> then;

 private:
  std::vector<std::string>* order_;
  std::string name_;
};

// Turns `loop` until `done` holds or `bound` has passed; whether it held.
bool turnUntil(EventLoop& loop, const std::function<bool()>& done, Clock::duration bound = 2s) {
  for (const Clock::time_point give_up = Clock::now() + bound; !done();) {
    if (Clock::now() > give_up) return false;
    loop.runOnce();
  }
  return true;
}

// A watcher has one alarm: a later call replaces it, to a later time or an earlier one, and
// the watcher runs once, at the time last set.
TEST(EventLoop, ALaterAlarmReplacesTheWatchersAlarm) {
  EventLoop loop;
  Noting later, earlier, last;
  const Clock::time_point start = Clock::now();
  loop.setAlarm(start + 30ms, later);
  loop.setAlarm(start + 120ms, later);
  loop.setAlarm(start + 300ms, earlier);
  loop.setAlarm(start + 60ms, earlier);
  loop.setAlarm(start + 200ms, last);
  ASSERT_TRUE(turnUntil(loop, [&] { return !last.runs.empty(); }));
  ASSERT_EQ(later.runs.size(), 1u);
  EXPECT_GE(later.runs[0].at, start + 120ms);
  ASSERT_EQ(earlier.runs.size(), 1u);
  EXPECT_GE(earlier.runs[0].at, start + 60ms);
  EXPECT_LT(earlier.runs[0].at, start + 120ms);
  EXPECT_EQ(earlier.runs[0].events, 0u);
}

// A watcher that goes takes its alarm and the readiness already taken from the system with
// it; another watcher's alarm still runs.
TEST(EventLoop, AForgottenWatchersAlarmAndReadinessNeverReachIt) {
  EventLoop loop;
  Noting gone, kept;
  const Clock::time_point start = Clock::now();
  loop.setAlarm(start + 20ms, gone);
  loop.setAlarm(start + 40ms, kept);
  loop.forget(gone);
  ASSERT_TRUE(turnUntil(loop, [&] { return !kept.runs.empty(); }));
  EXPECT_TRUE(gone.runs.empty());

  // Two ready sockets: the first to run forgets the second, whose readiness is in hand.
  std::array<int, 2> a{}, b{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a.data()), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b.data()), 0);
  Noting first, second;
  first.then = [&] { loop.forget(second); };
  second.then = [&] { loop.forget(first); };
  ASSERT_EQ(loop.watch(a[0], EPOLLIN, first), 0);
  ASSERT_EQ(loop.watch(b[0], EPOLLIN, second), 0);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  loop.runOnce();
  EXPECT_EQ(first.runs.size() + second.runs.size(), 1u);
  for (const int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

// A descriptor's readiness reaches its watcher with the events that the system reports, each
// edge once for an edge-triggered registration.
TEST(EventLoop, DeliversReadinessToTheWatcherOfItsDescriptor) {
  EventLoop loop;
  std::array<int, 2> ends{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends.data()), 0);
  Noting watcher;
  ASSERT_EQ(loop.watch(ends[0], EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, watcher), 0);
  ASSERT_TRUE(turnUntil(loop, [&] { return !watcher.runs.empty(); }));
  EXPECT_TRUE(watcher.runs[0].events & EPOLLOUT);
  EXPECT_FALSE(watcher.runs[0].events & EPOLLIN);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  ASSERT_TRUE(turnUntil(loop, [&] { return watcher.runs.size() == 2; }));
  EXPECT_TRUE(watcher.runs[1].events & EPOLLIN);
  ::shutdown(ends[1], SHUT_WR);
  ASSERT_TRUE(turnUntil(loop, [&] { return watcher.runs.size() == 3; }));
  EXPECT_TRUE(watcher.runs[2].events & EPOLLRDHUP);
  EXPECT_EQ(loop.unwatch(ends[0]), 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

// Each turn delivers the readiness at hand, then runs the watchers that were due, then the
// deferred ones; a watcher made due while the due ones run waits for the next turn. A loop is
// idle once it holds, owes and defers nothing.
TEST(EventLoop, RunsDueThenDeferredWatchersAndHoldsWhatWaits) {
  EventLoop loop;
  std::vector<std::string> order;
  auto held = std::make_unique<Noting>(&order, "held");
  auto due = std::make_unique<Noting>(&order, "due");
  Noting deferred(&order, "deferred");
  Noting* const due_watcher = due.get();
  Noting* const held_watcher = held.get();
  due_watcher->then = [&] {
    // Run again, as due, in the next turn.
    loop.park(loop.unpark(*due_watcher), true);
    due_watcher->then = [&] { loop.unpark(*due_watcher).reset(); };
  };
  loop.park(std::move(held), false);
  loop.park(std::move(due), true);
  loop.defer(deferred);
  EXPECT_TRUE(EventLoop::parks(*held_watcher));
  EXPECT_FALSE(loop.idle());
  loop.runOnce();
  EXPECT_EQ(order, (std::vector<std::string>{"due", "deferred"}));
  loop.runOnce();
  EXPECT_EQ(order, (std::vector<std::string>{"due", "deferred", "due"}));
  EXPECT_FALSE(loop.idle());  // the held watcher waits on
  std::unique_ptr<Watcher> back = loop.unpark(*held_watcher);
  EXPECT_FALSE(EventLoop::parks(*back));
  EXPECT_TRUE(loop.idle());
  EXPECT_TRUE(held_watcher->runs.empty());
}

// An exception that a watcher throws leaves runOnce(); the next turn goes on with the
// readiness that the thrown one had not delivered yet.
TEST(EventLoop, GoesOnAfterAWatcherThrows) {
  EventLoop loop;
  std::array<int, 2> a{}, b{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a.data()), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b.data()), 0);
  Noting first, second;
  int thrown = 0;
  first.then = [&] {
    ++thrown;
    throw std::runtime_error("watcher failed");
  };
  second.then = [&] {
    ++thrown;
    throw std::runtime_error("watcher failed");
  };
  ASSERT_EQ(loop.watch(a[0], EPOLLIN | EPOLLET, first), 0);
  ASSERT_EQ(loop.watch(b[0], EPOLLIN | EPOLLET, second), 0);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  EXPECT_THROW(loop.runOnce(), std::runtime_error);
  EXPECT_THROW(loop.runOnce(), std::runtime_error);
  EXPECT_EQ(thrown, 2);
  EXPECT_EQ(first.runs.size(), 1u);
  EXPECT_EQ(second.runs.size(), 1u);
  for (const int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

// stop() from another thread ends run() after the turn at hand, even while it waits.
TEST(EventLoop, StopsFromAnotherThread) {
  EventLoop loop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  const Clock::time_point start = Clock::now();
  loop.run();
  stopper.join();
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace telemetry::http
