#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace telemetry {

// The memory that the connections of the process hold for what they have not finished with:
// unfinished headers, bodies in flight and unsent replies, counted in one place against one
// limit. Each holder reports what it holds through a Share; the sum is read by every thread
// without a lock.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Whether `bytes` more, beside what is held, would pass the limit.
  bool wouldPass(std::size_t bytes) const { return held() + bytes > limit_; }
  // Whether the holders together hold so little again that those that waited may go on.
  bool hasRoomAgain() const { return held() <= limit_ - limit_ / 8; }

  // What one holder holds, added to the budget and taken off it again when the holder ends.
  class Share {
   public:
    Share() = default;
    ~Share() { set(0); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Counts the share against `budget` from now on; it must outlive the share.
    void countIn(MemoryBudget& budget);
    // The holder now holds `bytes`.
    void set(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    MemoryBudget* budget() const { return budget_; }

   private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The budget of a process that `memory_limit` bounds (its cgroup's limit, if any) on a machine
// with `machine_memory` bytes: half of the limit, the rest being the process's fixed cost, the
// allocator's slack and what is made while a reply is, on each thread; where no limit is set,
// the smaller of 2 GiB and half the machine's memory, for a host that sets no limit has memory
// to spare, but not all of it.
std::size_t memoryBudgetFor(std::optional<std::uint64_t> memory_limit,
                            std::uint64_t machine_memory);

// memoryBudgetFor this process: its cgroups' limit and the machine's memory.
std::size_t processMemoryBudget();

}  // namespace telemetry
