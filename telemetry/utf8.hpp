#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telemetry::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: the code point that starts a text and how many bytes it spans.
struct Decoded {
  char32_t code_point;  // kReplacement when !valid
  std::size_t length;   // 1 when !valid: the scan goes on at the next byte
  bool valid;
};

// Decodes the UTF-8 sequence at the front of `text`, which must not be empty. A byte at which
// no valid sequence begins (a stray continuation byte, C0, C1, F5 to FF, the first byte of an
// overlong or cut-short sequence, of an encoded surrogate or of a code point above U+10FFFF)
// decodes as one invalid byte. Cannot fail.
Decoded decode(std::string_view text);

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
