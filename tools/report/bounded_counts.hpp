#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace telemetry::log_report {

// Counts of texts in bounded memory: exact while there are at most `capacity` distinct texts,
// then Space-Saving: a new text takes the place of the one with the least count and starts from
// that count, which it may be over by. Any count is then over by at most maxError() (at most
// the total over the capacity), and every text whose true count is larger than that is among
// those kept. Two such counts merge into one whose error is at most the sum of theirs. Texts
// are kept to their first kMaxTextBytes bytes, less a character those would cut in two, as a
// client may send a text of any length; such a text is marked cut.
class TopCounts {
 public:
  static constexpr std::size_t kMaxTextBytes = 1024;

  struct Entry {
    std::string text;
    std::uint64_t count = 0;
    std::uint64_t error = 0;  // how much of the count may belong to texts it replaced
    std::size_t heap_at = 0;
    bool cut = false;  // the text's first kMaxTextBytes bytes or fewer
  };

  explicit TopCounts(std::size_t capacity);
  TopCounts(const TopCounts&) = delete;
  TopCounts& operator=(const TopCounts&) = delete;

  void add(std::string_view text, std::uint64_t count);
  // Adds `other`'s counts: each text counted by one of them only is taken to have the other's
  // error bound in it too, so that no count is under; the most counted ones are kept.
  void merge(const TopCounts& other);
  // The count of `text` as kept, 0 when it is not kept.
  std::uint64_t countOf(std::string_view text) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // The most any count may be over, and the most a text not kept may have: 0 while the counts
  // are exact.
  std::uint64_t maxError() const { return floor_; }
  std::size_t capacity() const { return capacity_; }

  // The part of `text` that is kept: all of it, or its first kMaxTextBytes bytes less a
  // character they would cut in two.
  static std::string_view keptPart(std::string_view text);

 private:
  void siftUp(std::size_t at);
  void siftDown(std::size_t at);
  void swapHeap(std::size_t a, std::size_t b);
  // Indexes the entries and orders their heap again.
  void rebuild();

  std::size_t capacity_;
  std::uint64_t floor_ = 0;
  std::vector<Entry> entries_;     // never reallocated: the index holds views of its texts
  std::vector<std::size_t> heap_;  // entries by least count first
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The number of distinct 32-bit values in bounded memory: exact up to kExactBound values, then
// estimated by HyperLogLog with 2^14 registers, whose relative standard error is 1.04 / 2^7,
// 0.81%.
class DistinctCount {
 public:
  static constexpr std::size_t kExactBound = 20000;
  static constexpr double kStandardError = 1.04 / 128;

  void add(std::uint32_t value);
  // Adds the values `other` counted: the count is then of the values of both.
  void merge(const DistinctCount& other);
  std::uint64_t count() const;
  bool exact() const { return !estimating_; }

 private:
  static constexpr unsigned kPrecision = 14;
  void addToRegisters(std::uint32_t value);

  std::unordered_set<std::uint32_t> exact_;
  bool estimating_ = false;
  std::vector<std::uint8_t> registers_;
};

}  // namespace telemetry::log_report
