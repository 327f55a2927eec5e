#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace telemetry::log_report {

// What the counts of one run take, against one bound for the whole run: the tables of every
// worker take from it as they grow and give back what they free.
class MemoryBound {
 public:
  explicit MemoryBound(std::uint64_t limit) : limit_(limit) {}

  // Adds `bytes` to what the counts take; false when they then take more than the bound.
  bool take(std::uint64_t bytes) {
    return used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit_;
  }
  void give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Whether `bytes` more would still be within the bound.
  bool allows(std::uint64_t bytes) const {
    return used_.load(std::memory_order_relaxed) + bytes <= limit_;
  }

 private:
  std::atomic<std::uint64_t> used_{0};
  const std::uint64_t limit_;
};

// What the exact tables of one Summary take, taken from the run's bound as they grow: once the
// bound refuses, or once they pass a limit of their own, the Summary is due to move its
// largest tables into their bounded form (Summary::spill). Held apart from the tables, which
// point at it, so that a Summary can be moved.
struct Budget {
  MemoryBound* bound = nullptr;  // none: the tables grow as they need
  std::uint64_t bytes = 0;
  std::uint64_t own_limit = std::numeric_limits<std::uint64_t>::max();
  bool refused = false;  // the run's bound refused a growth
  bool due = false;

  void take(std::uint64_t more) {
    bytes += more;
    if (bound != nullptr && !bound->take(more)) refused = due = true;
    if (bytes > own_limit) due = true;
  }
  // Whether a table may grow by `more` bytes within the bound; when not, the Summary is due to
  // move it, and the table goes on as it is a while longer.
  bool allows(std::uint64_t more) {
    if (bound == nullptr || bound->allows(more)) return true;
    refused = due = true;
    return false;
  }
  void give(std::uint64_t less) {
    bytes -= less;
    if (bound != nullptr) bound->give(less);
  }
};

// What one table has taken from its Summary's Budget, when it has one: charged as the table
// grows, and given back when the table goes or another is moved into it.
class BudgetCharge {
 public:
  explicit BudgetCharge(std::shared_ptr<Budget> budget = nullptr) : budget_(std::move(budget)) {}
  ~BudgetCharge() { giveBack(); }
  BudgetCharge(BudgetCharge&& other) noexcept { *this = std::move(other); }
  BudgetCharge& operator=(BudgetCharge&& other) noexcept {
    giveBack();
    budget_ = std::move(other.budget_);
    charged_ = std::exchange(other.charged_, 0);
    return *this;
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // The table takes `bytes` now: what it took beyond what was charged is charged.
  void takesNow(std::uint64_t bytes) {
    if (budget_ != nullptr && bytes > charged_) budget_->take(bytes - charged_);
    charged_ = bytes;
  }
  // Asks whether the table may grow by `more` bytes (see Budget::allows); with no budget it
  // may.
  bool asksToGrow(std::uint64_t more) { return budget_ == nullptr || budget_->allows(more); }
  void giveBack() {
    if (budget_ != nullptr && charged_ > 0) budget_->give(charged_);
    charged_ = 0;
  }

 private:
  std::shared_ptr<Budget> budget_;
  std::uint64_t charged_ = 0;
};

}  // namespace telemetry::log_report
