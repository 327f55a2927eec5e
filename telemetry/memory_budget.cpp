#include "telemetry/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "telemetry/cgroup_bounds.hpp"

namespace telemetry {

std::size_t MemoryBudget::held() const {
  std::size_t sum = 0;
  for (const Sums& sums : sums_) sum += sums.bytes.load(std::memory_order_relaxed);
  return sum;
}

bool MemoryBudget::admits(Phase phase, std::size_t more) const {
  return admitsBeside(phase, more, 0);
}

bool MemoryBudget::admitsOnceGone(Phase phase, std::size_t more, Phase gone) const {
  return admitsBeside(phase, more, held(gone));
}

// `freed`: what is held now but would not be.
bool MemoryBudget::admitsBeside(Phase phase, std::size_t more, std::size_t freed) const {
  if (held() - freed + more > limit_) return false;
  return phase != Phase::kHeader || held(Phase::kHeader) + more <= limit_ / 4;
}

bool MemoryBudget::admitsWaiter(std::size_t bytes) const {
  return connections(Phase::kWaiting) < kMostWaiting && held(Phase::kWaiting) + bytes <= limit_ / 8;
}

MemoryBudget::Share::~Share() { leave(); }

void MemoryBudget::enter(Phase phase, std::size_t bytes) {
  Sums& sums = of(phase);
  sums.bytes.fetch_add(bytes, std::memory_order_relaxed);
  sums.connections.fetch_add(1, std::memory_order_relaxed);
}

void MemoryBudget::leave(Phase phase, std::size_t bytes) {
  Sums& sums = of(phase);
  sums.bytes.fetch_sub(bytes, std::memory_order_relaxed);
  sums.connections.fetch_sub(1, std::memory_order_relaxed);
}

void MemoryBudget::Share::countIn(MemoryBudget& budget) {
  if (budget_ == &budget) return;
  if (budget_) budget_->leave(phase_, bytes_);
  budget_ = &budget;
  budget.enter(phase_, bytes_);
}

void MemoryBudget::Share::leave() {
  if (!budget_) return;
  budget_->leave(phase_, bytes_);
  budget_ = nullptr;
  bytes_ = 0;
  phase_ = Phase::kIdle;
}

void MemoryBudget::Share::set(Holding holding) {
  const auto bytes = std::uint32_t(holding.bytes);
  if (budget_ && holding.phase != phase_) {
    budget_->leave(phase_, bytes_);
    budget_->enter(holding.phase, bytes);
  } else if (budget_ && bytes != bytes_) {
    Sums& sums = budget_->of(phase_);
    if (bytes > bytes_) {
      sums.bytes.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    } else {
      sums.bytes.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
    }
  }
  bytes_ = bytes;
  phase_ = holding.phase;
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
