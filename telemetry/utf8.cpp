#include "telemetry/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "telemetry/byte_words.hpp"
#include "telemetry/large_buffers.hpp"

namespace telemetry::utf8 {
namespace {

constexpr std::array<char, 4> kReplacementWord = {'\xEF', '\xBF', '\xBD', '\0'};

// The length of the valid sequence that begins at `p`, outside ASCII, with `left` bytes from
// `p` on; 0 when none begins there.
std::size_t validSequenceLength(const unsigned char* p, std::size_t left) {
  const Decoded decoded = decode({reinterpret_cast<const char*>(p), left});
  return decoded.valid ? decoded.length : 0;
}

// Whether the eight bytes at `p` are all ASCII.
bool isAsciiWord(const unsigned char* p) {
  return (byte_words::load(p) & byte_words::kHighBits) == 0;
}

// How many valid bytes there are from `i` on in the `size` bytes at `p`, up to the first byte
// at which no valid sequence begins: ASCII eight bytes at a time where eight come in a row.
std::size_t validFrom(const unsigned char* p, std::size_t i, std::size_t size) {
  while (i < size) {
    if (p[i] < 0x80) {
      i += i + 8 <= size && isAsciiWord(p + i) ? 8 : 1;
      continue;
    }
    const std::size_t length = validSequenceLength(p + i, size - i);
    if (length == 0) break;
    i += length;
  }
  return i;
}

// The most bytes that repairing `text` gives: each byte from 0x80 up may become three. The high
// bits of a word are summed by a multiplication, which needs no population-count instruction.
std::size_t repairedSizeBound(std::string_view text) {
  std::size_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t marks = (byte_words::load(text.data() + i) & byte_words::kHighBits) >> 7;
    high += static_cast<std::size_t>(marks * byte_words::kEachByte >> 56);
  }
  for (; i < text.size(); ++i) high += static_cast<unsigned char>(text[i]) >> 7;
  return text.size() + 2 * high;
}

}  // namespace

std::size_t validPrefix(std::string_view text) {
  return validFrom(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size());
}

void repair(std::string& text) {
  const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = validFrom(in, 0, size);
  if (at == size) return;
  std::string repaired;
  // One byte of room more than the repaired text can take, for U+FFFD written as four bytes.
  const std::size_t bound = at + repairedSizeBound(std::string_view(text).substr(at)) + 1;
  large_buffers::reserve(repaired, bound);
  repaired.resize(bound);
  std::memcpy(repaired.data(), text.data(), at);
  char* out = repaired.data() + at;
  // Each invalid byte becomes U+FFFD, stored as four bytes of which the next write overwrites
  // the last, and the valid run after a row of them is copied whole. The room left in
  // `repaired` is never less than the bytes left in `text`, so a short run is copied as eight
  // bytes where the text has them, which takes no call.
  while (at < size) {
    do {
      std::memcpy(out, kReplacementWord.data(), kReplacementWord.size());
      out += kReplacementBytes.size();
      ++at;
    } while (at < size && in[at] >= 0x80 && validSequenceLength(in + at, size - at) == 0);
    const std::size_t run = validFrom(in, at, size) - at;
    std::memcpy(out, in + at, run <= 8 && size - at >= 8 ? 8 : run);
    out += run;
    at += run;
  }
  repaired.resize(static_cast<std::size_t>(out - repaired.data()));
  text.swap(repaired);
  large_buffers::recycle(repaired);
}

void append(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, encode(code_point, bytes));
}

}  // namespace telemetry::utf8
