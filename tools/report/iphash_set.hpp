#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tools/report/memory_bound.hpp"

namespace telemetry::log_report {

// A set of 32-bit values in one flat table with open addressing: a report adds one, and the
// table of a few hundred thousand connections stays in cache where a set of nodes would not.
// Values are added in batches: the slots of a whole batch are fetched from memory at once,
// rather than one cache miss after the other. What the set takes is taken from a Budget, when
// given, as it grows.
class IphashSet {
 public:
  explicit IphashSet(std::shared_ptr<Budget> budget = nullptr)
      : slots_(kInitialSlots, kEmpty), charge_(std::move(budget)) {
    charge();
  }
  IphashSet(IphashSet&& other) noexcept { *this = std::move(other); }
  IphashSet& operator=(IphashSet&& other) noexcept {
    other.flush();
    slots_ = std::exchange(other.slots_, std::vector<std::uint32_t>(kInitialSlots, kEmpty));
    stored_ = std::exchange(other.stored_, 0);
    has_empty_value_ = std::exchange(other.has_empty_value_, false);
    charge_ = std::move(other.charge_);
    return *this;
  }
  IphashSet(const IphashSet&) = delete;
  IphashSet& operator=(const IphashSet&) = delete;

  void insert(std::uint32_t value) {
    pending_[pending_size_++] = value;
    if (pending_size_ == pending_.size()) flush();
  }

  std::size_t size() const {
    flush();
    return stored_ + (has_empty_value_ ? 1 : 0);
  }

  // Calls `each` with every value of the set, in no particular order.
  template <typename Each>
  void forEach(Each each) const {
    flush();
    if (has_empty_value_) each(std::uint32_t{0});
    for (const std::uint32_t value : slots_) {
      if (value != kEmpty) each(value);
    }
  }

  void merge(const IphashSet& other) {
    other.flush();
    flush();
    if (other.has_empty_value_) has_empty_value_ = true;
    // Values taken in the order of another table's slots would crowd a smaller table into long
    // runs of full slots: it grows to the other's size and to what both hold first.
    while (slots_.size() < other.slots_.size() || (stored_ + other.stored_) * 4 > slots_.size() * 3)
      grow();
    for (const std::uint32_t value : other.slots_) {
      if (value != kEmpty) place(value);
    }
  }

 private:
  // A free slot holds 0; the value 0 itself is kept aside.
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::size_t kInitialSlots = 1024;

  std::size_t mask() const { return slots_.size() - 1; }

  // Fibonacci hashing: the top bits of the product spread values that differ in any bit.
  std::size_t slotOf(std::uint32_t value) const {
    return static_cast<std::size_t>((std::uint64_t{value} * 0x9E3779B97F4A7C15u) >> 32) & mask();
  }

  // Adds the pending values. The batch is part of the set's value, so a const reader may
  // flush it.
  void flush() const {
    for (std::size_t i = 0; i < pending_size_; ++i)
      __builtin_prefetch(&slots_[slotOf(pending_[i])]);
    for (std::size_t i = 0; i < pending_size_; ++i) place(pending_[i]);
    pending_size_ = 0;
  }

  void place(std::uint32_t value) const {
    if (value == kEmpty) {
      has_empty_value_ = true;
      return;
    }
    std::size_t at = slotOf(value);
    while (slots_[at] != kEmpty) {
      if (slots_[at] == value) return;
      at = (at + 1) & mask();
    }
    slots_[at] = value;
    // At most three quarters full: a probe then finds a free slot within a few steps, mostly
    // in the same cache line, and the table takes less cache than at half.
    // Growing is asked of the budget first, as for TextCounts.
    if (++stored_ * 4 > slots_.size() * 3 &&
        (charge_.asksToGrow(slots_.size() * 2 * sizeof(std::uint32_t)) ||
         stored_ * 10 > slots_.size() * 9))
      grow();
  }

  void grow() const {
    std::vector<std::uint32_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    stored_ = 0;
    for (const std::uint32_t value : old) {
      if (value != kEmpty) place(value);
    }
    charge();
  }

  // What the set takes now, told to the budget when it grew.
  void charge() const {
    const std::uint64_t now = slots_.capacity() * sizeof(std::uint32_t);
    charge_.takesNow(now);
  }

  mutable std::vector<std::uint32_t> slots_;
  mutable std::size_t stored_ = 0;
  mutable bool has_empty_value_ = false;
  mutable std::array<std::uint32_t, 32> pending_{};
  mutable std::size_t pending_size_ = 0;
  mutable BudgetCharge charge_;
};

}  // namespace telemetry::log_report
