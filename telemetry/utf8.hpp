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

// Appends the UTF-8 encoding of `code_point`, which must be a scalar value.
void append(std::string& out, char32_t code_point);

// Length of the leading run of `text` that is plain ASCII (bytes below 0x80).
std::size_t asciiPrefix(std::string_view text);

}  // namespace telemetry::utf8
