#pragma once

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>

#include "telemetry/http/event_loop.hpp"
#include "telemetry/memory_budget.hpp"

namespace telemetry::http {

// A connection that its loop may shed while it waits: one that waits for room in the memory
// budget, or one that lingers after its last reply.
class Holder {
 public:
  using Clock = EventLoop::Clock;

  // What the process runs short of when a holder is shed.
  enum class Shortage { kMemory, kDescriptors, kTime };

  // Sheds the holder, which is off its list by then: one that waits answers 503 and closes,
  // one that lingers closes. Runs on the loop's thread.
  virtual void shed(Shortage shortage) = 0;
  // The budget has room again: one that waits tries once more to read on, and calls
  // Holdings::stopWaiting() when it does. Runs on the loop's thread.
  virtual void retry() = 0;
  // The bytes that it holds, as the budget counts them.
  virtual std::size_t heldBytes() const = 0;

 protected:
  Holder() = default;
  ~Holder() = default;

 private:
  friend class Holdings;
  using Hook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  Hook hook_;                  // in its loop's list of those that wait or linger
  Clock::time_point since_{};  // when it joined that list
  Clock::time_point heard_{};  // when a lingering one last had a byte from its peer
};

// What one thread's event loop knows of its connections that may be shed, and its upkeep of
// them: those that wait for room in the memory budget, in the order they came, looked at
// every 10 ms; and those that linger after their last reply, closed after `most` in all or
// `silence` without a byte. This is the loop's view that the shedding reads, its own
// connections only: no other thread touches them.
//
// Who gives way, by phase (see Phase): when a body would wait beyond the waiters' bound, the
// heaviest waiter goes, and of two as heavy the one that has waited longer; when the budget is
// spent, the oldest lingering connections close; when descriptors run out, the lingering ones
// close, the oldest first, then those that wait, the heaviest first.
class Holdings final : public Watcher {
 public:
  using Clock = EventLoop::Clock;

  static Holdings& onThisThread();

  // `holder`, which `loop` holds and which is to wait for room in `budget` holding `bytes`,
  // joins the waiters; false when their bound has no room for it even after those at least
  // as heavy as it have been shed: it is to be shed itself.
  bool startWaiting(Holder& holder, std::size_t bytes, EventLoop& loop, MemoryBudget& budget);
  // It reads on, or it goes.
  void stopWaiting(Holder& holder) { holder.hook_.unlink(); }

  // `holder`, which `loop` holds and `budget` counts, lingers, closed after `most` or after
  // `silence` without a byte; heard() tells of each byte. It goes by itself when its peer
  // ends, and then leaves the list as it is destroyed.
  void startLingering(Holder& holder, EventLoop& loop, MemoryBudget& budget, Clock::duration most,
                      Clock::duration silence);
  void heard(Holder& holder) { holder.heard_ = Clock::now(); }

  // Closes lingering connections, the oldest first, until `budget` admits `bytes` more for
  // `phase`; whether it does. Closes none where closing every lingering connection of the
  // process would not make the room.
  bool makeRoom(MemoryBudget& budget, Phase phase, std::size_t bytes);
  // Sheds up to `count` connections for want of descriptors; how many.
  std::size_t shedForDescriptors(std::size_t count);

  // After `loop`'s thread has done what may have kept or reused a large buffer: the buffers
  // that the thread keeps are given back once it has gone large_buffers::kKeptFor without.
  void afterWork(EventLoop& loop);

  std::size_t waiting() const { return waiting_.size(); }
  std::size_t lingering() const { return lingering_.size(); }

  // Its alarm: the waiters try again once the budget has room, the lingering ones that have
  // had their time close, and the oldest ones close while the budget is spent.
  void onEvents(std::uint32_t) override;

 private:
  static constexpr std::chrono::milliseconds kLookEvery{10};

  class KeptBuffersRelease final : public Watcher {
    void onEvents(std::uint32_t) override;
  };

  using List =
      boost::intrusive::list<Holder,
                             boost::intrusive::member_hook<Holder, Holder::Hook, &Holder::hook_>,
                             boost::intrusive::constant_time_size<false>>;

  void watchOn(EventLoop& loop, MemoryBudget& budget);
  void retryWaiters();
  void closeSilentLingering(Clock::time_point now);
  static Holder& heaviest(List& list);
  static void shed(Holder& holder, Holder::Shortage shortage);

  EventLoop* loop_ = nullptr;
  MemoryBudget* budget_ = nullptr;  // of the waiters
  List waiting_;
  List lingering_;
  Clock::duration most_{};
  Clock::duration silence_{};
  Clock::time_point swept_{};
  KeptBuffersRelease kept_buffers_release_;
};

}  // namespace telemetry::http
