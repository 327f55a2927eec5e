#include "telemetry/utf8.hpp"

#include <cstdint>

namespace telemetry::utf8 {
namespace {

// Bounds of the second byte of a multi-byte sequence, which is where overlong forms,
// surrogates and code points above U+10FFFF show; later bytes are always 80..BF.
struct Lead {
  std::uint8_t length;  // 0: no sequence starts here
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

constexpr bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Decoded kInvalid{kReplacement, 1, false};
  const Lead lead = leadOf(b0);
  if (lead.length == 0 || text.size() < lead.length) return kInvalid;
  if (p[1] < lead.low || p[1] > lead.high) return kInvalid;
  switch (lead.length) {
    case 2:
      return {char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F), 2, true};
    case 3:
      if (!isContinuation(p[2])) return kInvalid;
      return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3, true};
    default:
      if (!isContinuation(p[2]) || !isContinuation(p[3])) return kInvalid;
      return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                  (p[3] & 0x3F),
              4, true};
  }
}

void append(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, encode(code_point, bytes));
}

}  // namespace telemetry::utf8
