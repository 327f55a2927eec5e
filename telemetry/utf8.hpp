#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace telemetry::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
// U+FFFD in UTF-8, and eight of it: the reader repairs each invalid byte into U+FFFD, so a text
// of invalid bytes arrives as runs of it, which the writer and the log pass over 24 bytes at a
// time.
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
inline constexpr std::string_view kEightReplacements =
    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF"
    "\xBD";

// One step of decoding: the code point that starts a text and how many bytes it spans.
struct Decoded {
  char32_t code_point;  // kReplacement when !valid
  std::size_t length;   // 1 when !valid: the scan goes on at the next byte
  bool valid;
};

namespace detail {

// What a first byte says of its sequence: its length (0 when none starts there) and the
// bounds of its second byte, which is where overlong forms, surrogates and code points above
// U+10FFFF show; later bytes are always 80..BF.
struct Lead {
  std::uint8_t length;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr Lead leadOf(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

inline constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> leads{};
  for (int b = 0; b < 256; ++b) leads[b] = leadOf(static_cast<std::uint8_t>(b));
  return leads;
}();

}  // namespace detail

// A byte that only continues a sequence, 0x80 to 0xBF: a text cut before any other byte splits
// no valid sequence.
constexpr bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence at the front of `text`, which must not be empty. A byte at which
// no valid sequence begins (a stray continuation byte, C0, C1, F5 to FF, the first byte of an
// overlong or cut-short sequence, of an encoded surrogate or of a code point above U+10FFFF)
// decodes as one invalid byte. Inline, as every text outside ASCII is decoded one sequence at
// a time by it. Cannot fail.
inline Decoded decode(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Decoded kInvalid{kReplacement, 1, false};
  // Read in place: a copy of the entry would be stored and loaded again, byte by byte.
  const detail::Lead& lead = detail::kLeads[b0];
  if (lead.length == 0 || text.size() < lead.length) return kInvalid;
  if (p[1] < lead.low || p[1] > lead.high) return kInvalid;
  if (lead.length == 2) return {char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F), 2, true};
  if (!isContinuation(p[2])) return kInvalid;
  if (lead.length == 3) {
    return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3, true};
  }
  if (!isContinuation(p[3])) return kInvalid;
  return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
              (p[3] & 0x3F),
          4, true};
}

// How many bytes at the front of `text` are valid UTF-8: all of them, or up to the first byte
// at which no valid sequence begins. ASCII is passed over eight bytes at a time.
std::size_t validPrefix(std::string_view text);

// Puts U+FFFD in place of each byte of `text` at which no valid sequence begins, so that the
// text is valid UTF-8 and reads as decode reads it; a valid text is left as it is.
void repair(std::string& text);

// Writes the UTF-8 encoding of `code_point`, which must be a scalar value, at `out`, which has
// room for four bytes, and returns the end of it.
inline char* encode(char32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = char(code_point);
    return out + 1;
  }
  if (code_point < 0x800) {
    out[0] = char(0xC0 | code_point >> 6);
    out[1] = char(0x80 | (code_point & 0x3F));
    return out + 2;
  }
  if (code_point < 0x10000) {
    out[0] = char(0xE0 | code_point >> 12);
    out[1] = char(0x80 | (code_point >> 6 & 0x3F));
    out[2] = char(0x80 | (code_point & 0x3F));
    return out + 3;
  }
  out[0] = char(0xF0 | code_point >> 18);
  out[1] = char(0x80 | (code_point >> 12 & 0x3F));
  out[2] = char(0x80 | (code_point >> 6 & 0x3F));
  out[3] = char(0x80 | (code_point & 0x3F));
  return out + 4;
}

// Appends the UTF-8 encoding of `code_point`, which must be a scalar value.
void append(std::string& out, char32_t code_point);

}  // namespace telemetry::utf8
