#pragma once

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "telemetry/http/event_loop.hpp"
#include "telemetry/memory_budget.hpp"

namespace telemetry::http {

// A connection that its loop may shed while it waits.
class Holder : public Watcher {
 public:
  // What the process runs short of when a holder is shed.
  enum class Shortage { kMemory, kDescriptors, kTime };

  // Sheds the holder, which is off its loop's list by then: one that waits for memory answers
  // 503 and closes, one that lingers closes. Runs on the loop's thread.
  virtual void shed(Shortage shortage) = 0;
  // The bytes that it holds, as the budget counts them.
  virtual std::size_t heldBytes() const = 0;
};

// A connection that waits, unread, for room in the memory budget.
class Waiter : public Holder {
 public:
  // The budget has room again: it tries once more to read on, and calls
  // Holdings::stopWaiting() when it does. Runs on the loop's thread.
  virtual void retry() = 0;
};

// A connection that lingers after its last reply, reading and dropping what the peer still
// sends; it leaves its loop's list as it is destroyed.
class Lingerer : public Holder,
                 public boost::intrusive::list_base_hook<
                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 private:
  friend class Holdings;
  EventLoop::Clock::time_point since_{};  // when it began to linger
  EventLoop::Clock::time_point heard_{};  // when it last had a byte
  std::size_t dropped_ = 0;               // what it has read and dropped
};

// What one thread's event loop knows of its connections that may be shed, and its upkeep of
// them: those that wait for room in the memory budget, in the order they came, looked at
// every 10 ms; and those that linger after their last reply, closed after `most` in all or
// `silence` without a byte. This is the loop's view that the shedding reads, its own
// connections only: no other thread touches them. A connection that is in neither list (an
// idle one, one that reads a request or sends its replies) is never shed.
//
// Who gives way, by phase (see Phase): when a body would wait beyond the waiters' bound, the
// heaviest waiter goes, and of two as heavy the one that has waited longer; when the budget is
// spent, the oldest lingering connections close; when descriptors run out, the lingering ones
// close, the oldest first, then those that wait, the heaviest first.
class Holdings final : public Watcher {
 public:
  using Clock = EventLoop::Clock;

  static Holdings& onThisThread();

  // `waiter`, which `loop` holds and which is to wait for room in `budget` holding `bytes`,
  // joins the waiters; false when their bound has no room for it even after those at least
  // as heavy as it have been shed: it is to be shed itself.
  bool startWaiting(Waiter& waiter, std::size_t bytes, EventLoop& loop, MemoryBudget& budget);
  // It reads on, or it goes. A waiter must leave so before it is destroyed.
  void stopWaiting(Waiter& waiter);

  // `lingerer`, which `loop` holds and `budget` counts, lingers, closed after `most` or after
  // `silence` without a byte.
  void startLingering(Lingerer& lingerer, EventLoop& loop, MemoryBudget& budget,
                      Clock::duration most, Clock::duration silence);
  // `lingerer` has read and dropped `bytes` more; how many it has dropped in all.
  std::size_t heard(Lingerer& lingerer, std::size_t bytes);

  // Closes lingering connections, the oldest first, until `budget` admits `bytes` more for
  // `phase`; whether it does. Closes none where closing every lingering connection of the
  // process would not make the room.
  bool makeRoom(MemoryBudget& budget, Phase phase, std::size_t bytes);
  // Sheds up to `count` connections for want of descriptors; how many.
  std::size_t shedForDescriptors(std::size_t count);

  // After `loop`'s thread has done what may have kept or reused a large buffer: the buffers
  // that the thread keeps are given back once it has gone large_buffers::kKeptFor without.
  void afterWork(EventLoop& loop);

  // Its alarm: the waiters try again once the budget has room, the lingering ones that have
  // had their time close, and the oldest ones close while the budget is spent.
  void onEvents(std::uint32_t) override;

 private:
  static constexpr std::chrono::milliseconds kLookEvery{10};

  class KeptBuffersRelease final : public Watcher {
    void onEvents(std::uint32_t) override;
  };

  struct Waiting {
    Waiter* waiter;
    Clock::time_point since;
  };
  using Lingering = boost::intrusive::list<Lingerer, boost::intrusive::constant_time_size<false>>;

  void watchOn(EventLoop& loop, MemoryBudget& budget);
  void retryWaiters();
  void closeSilentLingering(Clock::time_point now);
  std::vector<Waiting>::iterator heaviestWaiter();
  void shedWaiter(std::vector<Waiting>::iterator waiting, Holder::Shortage shortage);
  void shedOldestLingering(Holder::Shortage shortage);

  EventLoop* loop_ = nullptr;
  MemoryBudget* budget_ = nullptr;
  // At most MemoryBudget::kMostWaiting in the process, so a search of them is short.
  std::vector<Waiting> waiting_;
  Lingering lingering_;
  Clock::duration most_{};
  Clock::duration silence_{};
  Clock::time_point swept_{};
  KeptBuffersRelease kept_buffers_release_;
};

}  // namespace telemetry::http
