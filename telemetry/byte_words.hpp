#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Tests on eight bytes of text at once, held in one word with the first byte in the lowest
// bits. A test marks each byte that it finds by that byte's high bit. A borrow can also mark
// bytes after a marked one, never before it, so the lowest mark, and only it, is exact: it
// stands for the first such byte in the text.
namespace telemetry::byte_words {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The sizeof(Word) bytes at `bytes` as one word, the first of them lowest, whatever the
// machine's byte order.
template <typename Word = std::uint64_t>
Word load(const void* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof word == 8) {
      word = __builtin_bswap64(word);
    } else {
      word = __builtin_bswap32(word);
    }
  }
  return word;
}

// The bytes below `limit`, which is at most 0x80.
constexpr std::uint64_t bytesBelow(std::uint64_t word, std::uint8_t limit) {
  return (word - kEachByte * limit) & ~word & kHighBits;
}

constexpr std::uint64_t bytesEqual(std::uint64_t word, std::uint8_t b) {
  return bytesBelow(word ^ (kEachByte * b), 1);
}

// The position in the text of the lowest marked byte; `marks` is not 0.
constexpr std::size_t firstMarked(std::uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace telemetry::byte_words
