/*
 * Keeps each share's bytes counted in its budget's running total, and derives that budget's limit
 * from the cgroups' limit or the machine's memory.
 */
#include "telemetry/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "telemetry/cgroup_bounds.hpp"

namespace telemetry {

void MemoryBudget::Share::countIn(MemoryBudget& budget) {
  if (budget_ == &budget) return;
  // The old amount comes off the former budget before the pointer changes; otherwise it would stay
  // counted there.
  const std::size_t bytes = bytes_;
  set(0);
  budget_ = &budget;
  set(bytes);
}

void MemoryBudget::Share::set(std::size_t bytes) {
  if (budget_ && bytes != bytes_) {
    // Only the difference is applied, on the side that keeps it unsigned: going from 100 to 40
    // subtracts 60.
    if (bytes > bytes_) {
      budget_->held_.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    } else {
      budget_->held_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
    }
  }
  bytes_ = bytes;
}

std::size_t memoryBudgetFor(std::optional<std::uint64_t> memory_limit,
                            std::uint64_t machine_memory) {
  constexpr std::uint64_t kMostWithoutLimit = std::uint64_t{2} << 30;
  const std::uint64_t budget =
      memory_limit ? *memory_limit / 2 : std::min(kMostWithoutLimit, machine_memory / 2);
  return std::size_t(std::min<std::uint64_t>(budget, std::numeric_limits<std::size_t>::max()));
}

std::size_t processMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // An unknown memory size counts as 0, which without a cgroup limit gives a budget of 0.
  const std::uint64_t machine =
      pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  return memoryBudgetFor(processMemoryLimit(), machine);
}

}  // namespace telemetry
