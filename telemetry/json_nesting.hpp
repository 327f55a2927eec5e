#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace telemetry {

// The deepest nesting of arrays and objects that a report may hold.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Whether each open level is an object or an array: one bit per level, set for an object, so
// that the memory that nesting takes is fixed. The bits of the levels that are not open are
// kept clear, so that opening and closing arrays only counts, and the innermost object is the
// highest set bit, which a summary bit per word of levels finds at once. A word is cleared
// when the nesting first reaches it, so that a shallow text does not pay for the whole stack.
class NestingLevels {
 public:
  std::size_t depth() const { return depth_; }

  bool inObject() const { return depth_ != 0 && depth_ == object_depth_; }

  bool openObject() {
    if (depth_ == kMaxJsonDepth) return false;
    clearWordsBelow(depth_ + 1);
    object_bits_[depth_ / 64] |= bitOf(depth_);
    summary_[depth_ / 64 / 64] |= bitOf(depth_ / 64);
    object_depth_ = ++depth_;
    return true;
  }

  bool openArrays(std::size_t count) {
    if (count > kMaxJsonDepth - depth_) return false;
    depth_ += count;
    clearWordsBelow(depth_);
    return true;
  }

  bool closeObject() {
    if (!inObject()) return false;
    --depth_;
    std::uint64_t& word = object_bits_[depth_ / 64];
    word &= ~bitOf(depth_);
    if (word == 0) summary_[depth_ / 64 / 64] &= ~bitOf(depth_ / 64);
    object_depth_ = depthOfInnermostObject();
    return true;
  }

  // Closes `count` levels, which must all be arrays.
  bool closeArrays(std::size_t count) {
    if (count > depth_ - object_depth_) return false;
    depth_ -= count;
    return true;
  }

 private:
  static constexpr std::size_t kWords = (kMaxJsonDepth + 63) / 64;

  static std::uint64_t bitOf(std::size_t index) { return std::uint64_t{1} << (index % 64); }

  // The index of the highest set bit of a word that is not 0.
  static std::size_t highestBit(std::uint64_t word) {
    return 63 - static_cast<unsigned>(std::countl_zero(word));
  }

  // Makes the words that hold the levels below `depth` valid.
  void clearWordsBelow(std::size_t depth) {
    const std::size_t words = (depth + 63) / 64;
    if (words <= cleared_words_) return;
    std::fill(object_bits_.begin() + cleared_words_, object_bits_.begin() + words, 0);
    cleared_words_ = words;
  }

  // The depth at which the innermost open object is the last level; 0 when none is open.
  std::size_t depthOfInnermostObject() const {
    for (std::size_t s = summary_.size(); s-- > 0;) {
      if (summary_[s] != 0) {
        const std::size_t word = s * 64 + highestBit(summary_[s]);
        return word * 64 + highestBit(object_bits_[word]) + 1;
      }
    }
    return 0;
  }

  std::size_t depth_ = 0;
  std::size_t object_depth_ = 0;
  std::size_t cleared_words_ = 0;
  // Bit d % 64 of word d / 64 is set when level d + 1 is an object; words from cleared_words_
  // on are not yet valid.
  std::array<std::uint64_t, kWords> object_bits_;
  // Bit w % 64 of summary word w / 64 is set when word w of object_bits_ has a bit set.
  std::array<std::uint64_t, (kWords + 63) / 64> summary_{};
};

}  // namespace telemetry
