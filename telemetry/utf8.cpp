#include "telemetry/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "telemetry/byte_words.hpp"

namespace telemetry::utf8 {
namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// How many bytes at the front of `text` are ASCII, a word at a time.
std::size_t asciiPrefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t high = byte_words::load(text.data() + i) & byte_words::kHighBits;
    if (high != 0) return i + byte_words::firstMarked(high);
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// The valid bytes at the front of `text`, which does not begin with ASCII, sequence by sequence
// until ASCII or an invalid byte comes.
std::size_t validNonAsciiPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) {
    const Decoded decoded = decode(text.substr(i));
    if (!decoded.valid) break;
    i += decoded.length;
  }
  return i;
}

// The most bytes that repairing `text` gives: each byte from 0x80 up may become three.
std::size_t repairedSizeBound(std::string_view text) {
  std::size_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    high += static_cast<std::size_t>(
        std::popcount(byte_words::load(text.data() + i) & byte_words::kHighBits));
  }
  for (; i < text.size(); ++i) high += static_cast<unsigned char>(text[i]) >> 7;
  return text.size() + 2 * high;
}

}  // namespace

std::size_t validPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ascii = asciiPrefix(text.substr(i));
    i += ascii;
    const std::size_t valid = validNonAsciiPrefix(text.substr(i));
    i += valid;
    if (ascii == 0 && valid == 0) break;
  }
  return i;
}

void repair(std::string& text) {
  std::size_t at = validPrefix(text);
  if (at == text.size()) return;
  const std::string_view rest = std::string_view(text).substr(at);
  std::string repaired;
  repaired.resize(at + repairedSizeBound(rest));
  std::memcpy(repaired.data(), text.data(), at);
  char* out = repaired.data() + at;
  // Sequence by sequence, as invalid bytes may stand between every few valid ones, with no
  // call for any of them; ASCII eight bytes at a time where eight come in a row. The room left
  // in `repaired` is never less than the bytes left in `text`, so that four bytes may be
  // copied for a shorter sequence.
  while (at < text.size()) {
    const char* const from = text.data() + at;
    const std::size_t left = text.size() - at;
    if (static_cast<unsigned char>(*from) < 0x80) {
      const bool word = left >= 8 && (byte_words::load(from) & byte_words::kHighBits) == 0;
      const std::size_t ascii = word ? 8 : 1;
      std::memcpy(out, from, ascii);
      out += ascii;
      at += ascii;
      continue;
    }
    const Decoded decoded = decode({from, left});
    if (!decoded.valid) {
      std::memcpy(out, kReplacementBytes.data(), kReplacementBytes.size());
      out += kReplacementBytes.size();
      ++at;
      continue;
    }
    std::memcpy(out, from, left >= 4 ? 4 : decoded.length);
    out += decoded.length;
    at += decoded.length;
  }
  repaired.resize(static_cast<std::size_t>(out - repaired.data()));
  text.swap(repaired);
}

void append(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, encode(code_point, bytes));
}

}  // namespace telemetry::utf8
