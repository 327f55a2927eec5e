#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::log_report {

// Counts of texts in one flat table with open addressing, found by a view into the line: each
// report counts its version and its model, and the few distinct texts stay in cache with their
// hashes, so a count costs a hash of the text and mostly one comparison.
class TextCounts {
 public:
  struct Entry {
    std::string text;
    std::uint64_t hash = 0;
    std::uint64_t count = 0;
  };

  TextCounts() : slots_(kInitialSlots, kFree) {}

  void add(std::string_view text, std::uint64_t count = 1) {
    const std::uint64_t hash = hashOf(text);
    std::size_t at = hash & mask();
    while (slots_[at] != kFree) {
      Entry& entry = entries_[slots_[at]];
      if (entry.hash == hash && sameText(entry.text, text)) {
        entry.count += count;
        return;
      }
      at = (at + 1) & mask();
    }
    slots_[at] = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back({std::string(text), hash, count});
    if (entries_.size() * 2 > slots_.size()) grow();
  }

  // The count of `text`, 0 when it was never added.
  std::uint64_t countOf(std::string_view text) const {
    const std::uint64_t hash = hashOf(text);
    for (std::size_t at = hash & mask(); slots_[at] != kFree; at = (at + 1) & mask()) {
      const Entry& entry = entries_[slots_[at]];
      if (entry.hash == hash && sameText(entry.text, text)) return entry.count;
    }
    return 0;
  }

  // The texts in the order they were first added.
  const std::vector<Entry>& entries() const { return entries_; }

  void merge(const TextCounts& other) {
    for (const Entry& entry : other.entries_) add(entry.text, entry.count);
  }

 private:
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;
  static constexpr std::size_t kInitialSlots = 64;

  std::size_t mask() const { return slots_.size() - 1; }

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

  void grow() {
    slots_.assign(slots_.size() * 2, kFree);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = entries_[i].hash & mask();
      while (slots_[at] != kFree) at = (at + 1) & mask();
      slots_[at] = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::vector<Entry> entries_;
};

}  // namespace telemetry::log_report
