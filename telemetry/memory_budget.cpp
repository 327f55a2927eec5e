#include "telemetry/memory_budget.hpp"

#include <algorithm>
#include <limits>

namespace telemetry {

void MemoryBudget::Share::countIn(MemoryBudget& budget) {
  if (budget_ == &budget) return;
  const std::size_t bytes = bytes_;
  set(0);
  budget_ = &budget;
  set(bytes);
}

void MemoryBudget::Share::set(std::size_t bytes) {
  if (budget_ && bytes != bytes_) {
    if (bytes > bytes_) {
      budget_->held_.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    } else {
      budget_->held_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
    }
  }
  bytes_ = bytes;
}

std::size_t memoryBudgetFor(std::optional<std::uint64_t> memory_limit) {
  constexpr std::size_t kWithoutLimit = std::size_t{512} << 20;
  if (!memory_limit) return kWithoutLimit;
  const std::uint64_t half = *memory_limit / 2;
  return std::size_t(std::min<std::uint64_t>(half, std::numeric_limits<std::size_t>::max()));
}

}  // namespace telemetry
