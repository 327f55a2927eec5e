#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/report/memory_bound.hpp"

namespace telemetry::log_report {

// Counts of texts in one flat table with open addressing, found by a view into the line: each
// report counts its version and its model, and the few distinct texts stay in cache with their
// hashes, so a count costs a hash of the text and mostly one comparison.
//
// Compact, as clients choose the texts and may send millions of distinct ones: a text's bytes
// are kept once, one after the other in chunks that never move, and its entry (where its bytes
// are, its length, its hash and its count) takes 24 bytes, its slot 4 to 8 more at most: a
// distinct text costs its own length and some 40 bytes. What the table takes is taken from a
// Budget, when given, as it grows.
class TextCounts {
 public:
  struct Entry {
    const char* bytes;
    std::uint32_t size;
    std::uint32_t hash;  // the high half of the text's hash: most other texts differ in it
    std::uint64_t count;
    std::string_view text() const { return {bytes, size}; }
  };

  explicit TextCounts(std::shared_ptr<Budget> budget = nullptr) : charge_(std::move(budget)) {
    slots_.assign(kInitialSlots, kFree);
    charge();
  }
  ~TextCounts() { release(); }
  TextCounts(TextCounts&& other) noexcept { *this = std::move(other); }
  TextCounts& operator=(TextCounts&& other) noexcept {
    release();
    slots_ = std::move(other.slots_);
    entries_ = std::move(other.entries_);
    chunks_ = std::move(other.chunks_);
    chunk_left_ = std::exchange(other.chunk_left_, 0);
    chunk_at_ = std::exchange(other.chunk_at_, nullptr);
    chunk_bytes_ = std::exchange(other.chunk_bytes_, 0);
    charge_ = std::move(other.charge_);
    other.slots_.assign(kInitialSlots, kFree);
    return *this;
  }
  TextCounts(const TextCounts&) = delete;
  TextCounts& operator=(const TextCounts&) = delete;

  // Counts `text` `count` times more; gives its index among the entries.
  std::uint32_t add(std::string_view text, std::uint64_t count = 1) {
    const std::uint64_t hash = hashOf(text);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t at = hash & mask();
    while (slots_[at] != kFree) {
      Entry& entry = entries_[slots_[at]];
      if (entry.hash == tag && sameText(entry.text(), text)) {
        entry.count += count;
        return slots_[at];
      }
      at = (at + 1) & mask();
    }
    const auto index = static_cast<std::uint32_t>(entries_.size());
    slots_[at] = index;
    // Growing is asked of the budget first, so that a table past the bound holds little more
    // than it had; it then goes on, fuller, until its Summary moves it.
    if (entries_.size() == entries_.capacity()) {
      charge_.asksToGrow(entries_.capacity() * 2 * sizeof(Entry));
    }
    entries_.push_back({keep(text), static_cast<std::uint32_t>(text.size()), tag, count});
    if (entries_.size() * 2 > slots_.size() &&
        (charge_.asksToGrow(slots_.size() * 2 * sizeof(std::uint32_t)) ||
         entries_.size() * 10 > slots_.size() * 9))
      grow();
    charge();
    return index;
  }

  // The count of `text`, 0 when it was never added.
  std::uint64_t countOf(std::string_view text) const {
    const std::uint64_t hash = hashOf(text);
    for (std::size_t at = hash & mask(); slots_[at] != kFree; at = (at + 1) & mask()) {
      const Entry& entry = entries_[slots_[at]];
      if (entry.hash == static_cast<std::uint32_t>(hash >> 32) && sameText(entry.text(), text))
        return entry.count;
    }
    return 0;
  }

  // The texts in the order they were first added.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // Adds `other`'s counts; gives the index here of each of its entries.
  std::vector<std::uint32_t> merge(const TextCounts& other) {
    std::vector<std::uint32_t> here;
    here.reserve(other.entries_.size());
    for (const Entry& entry : other.entries_) here.push_back(add(entry.text(), entry.count));
    return here;
  }

 private:
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;
  static constexpr std::size_t kInitialSlots = 64;
  static constexpr std::size_t kChunkSize = 64 << 10;

  std::size_t mask() const { return slots_.size() - 1; }

  // A copy of `text` in the chunks: at the end of the last one, or in a new one.
  const char* keep(std::string_view text) {
    if (text.size() > chunk_left_) {
      const std::size_t size = std::max(kChunkSize, text.size());
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      chunk_at_ = chunks_.back().get();
      chunk_left_ = size;
      chunk_bytes_ += size;
    }
    char* kept = chunk_at_;
    if (!text.empty()) std::memcpy(kept, text.data(), text.size());
    chunk_at_ += text.size();
    chunk_left_ -= text.size();
    return kept;
  }

  // What the table takes now, told to the budget when it grew.
  void charge() {
    const std::uint64_t now = slots_.capacity() * sizeof(std::uint32_t) +
                              entries_.capacity() * sizeof(Entry) + chunk_bytes_;
    charge_.takesNow(now);
  }

  void release() {
    charge_.giveBack();
    chunk_bytes_ = 0;
  }

  // Eight bytes at a time, each word mixed in by a multiplication, the last few bytes read by
  // overlapping loads rather than a copy of variable length; the final mix (MurmurHash3's)
  // spreads the high bits, which the multiplications fill best, over the low ones that pick a
  // slot. The length is mixed in first, so texts that load alike but differ in length differ.
  static std::uint64_t hashOf(std::string_view text) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
    const char* bytes = text.data();
    const std::size_t size = text.size();
    std::uint64_t hash = (size + 1) * kMultiplier;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) hash = (hash ^ load<std::uint64_t>(bytes + at)) * kMultiplier;
    if (at < size) hash = (hash ^ tailWord(bytes, size, at)) * kMultiplier;
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDu;
    return hash ^ (hash >> 33);
  }

  // Texts of up to 16 bytes, as versions and models mostly are, compared by overlapping loads
  // rather than by a call.
  static bool sameText(std::string_view a, std::string_view b) {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    if (size < 8 || size > 16) return a == b;
    return load<std::uint64_t>(a.data()) == load<std::uint64_t>(b.data()) &&
           load<std::uint64_t>(a.data() + size - 8) == load<std::uint64_t>(b.data() + size - 8);
  }

  template <typename Word>
  static Word load(const char* bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }

  // The bytes of `bytes` from `at` to `size` (one to seven of them) in a word.
  static std::uint64_t tailWord(const char* bytes, std::size_t size, std::size_t at) {
    if (size >= 8) return load<std::uint64_t>(bytes + size - 8);
    const std::size_t left = size - at;
    if (left >= 4) {
      return load<std::uint32_t>(bytes + at) | std::uint64_t{load<std::uint32_t>(bytes + size - 4)}
                                                   << 32;
    }
    return static_cast<std::uint8_t>(bytes[at]) |
           std::uint64_t{static_cast<std::uint8_t>(bytes[at + left / 2])} << 8 |
           std::uint64_t{static_cast<std::uint8_t>(bytes[size - 1])} << 16;
  }

  // Twice the slots, each entry placed again by its hash, which is computed again: keeping
  // only its high half costs a hash of each text at each growth, which comes seldom.
  void grow() {
    const std::size_t size = slots_.size() * 2;
    std::vector<std::uint32_t>().swap(slots_);
    slots_.assign(size, kFree);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = hashOf(entries_[i].text()) & mask();
      while (slots_[at] != kFree) at = (at + 1) & mask();
      slots_[at] = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_at_ = nullptr;
  std::size_t chunk_left_ = 0;
  std::uint64_t chunk_bytes_ = 0;
  BudgetCharge charge_;
};

}  // namespace telemetry::log_report
