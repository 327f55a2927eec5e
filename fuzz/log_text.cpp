// The log's text rule on arbitrary bytes: a record holding the text stays on one line; a text
// is quoted exactly when the rule asks for it; a bare text is the text itself, and a quoted
// one is the canonical quoted form and unquotes back to it byte for byte.

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "telemetry/log.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

using fuzz::require;

// A letter, mark, number, punctuation mark or symbol.
bool isPrintable(char32_t c) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

bool mustQuote(std::string_view text) {
  if (text.empty()) return true;
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text);
    const char32_t c = decoded.code_point;
    if (!decoded.valid || c <= ' ' || c == '"' || c == '=' || c == utf8::kReplacement) {
      return true;
    }
    if (c >= 0x80 && !isPrintable(c)) return true;
    text.remove_prefix(decoded.length);
  }
  return false;
}

// The value of `digits` lower-case hexadecimal digits at the front of `text`.
std::optional<std::uint32_t> hexValue(std::string_view text, std::size_t digits) {
  if (text.size() < digits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text.substr(0, digits)) {
    const std::size_t digit = std::string_view("0123456789abcdef").find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

struct Unescaped {
  std::string bytes;
  std::size_t length;  // of the escape, backslash excluded
};

// What the escape at the front of `escape` (after its backslash) stands for; nullopt unless it
// is the one escape that the quoted form writes for those bytes.
std::optional<Unescaped> unescapeOne(std::string_view escape) {
  if (escape.empty()) return std::nullopt;
  constexpr std::string_view kLetters = "\"\\abtnvfr";
  constexpr std::string_view kBytes = "\"\\\a\b\t\n\v\f\r";
  if (const std::size_t letter = kLetters.find(escape[0]); letter != std::string_view::npos) {
    return Unescaped{std::string(1, kBytes[letter]), 1};
  }
  if (escape[0] == 'x') {
    const std::optional<std::uint32_t> byte = hexValue(escape.substr(1), 2);
    // Letters stand for 0x07 to 0x0D, and printable ASCII stands for itself.
    const bool canonical =
        byte && (*byte < 0x07 || (*byte > 0x0D && *byte < 0x20) || *byte >= 0x7F);
    if (!canonical) return std::nullopt;
    return Unescaped{std::string(1, static_cast<char>(*byte)), 3};
  }
  const bool wide = escape[0] == 'U';
  if (!wide && escape[0] != 'u') return std::nullopt;
  const std::size_t digits = wide ? 8 : 4;
  const std::optional<std::uint32_t> c = hexValue(escape.substr(1), digits);
  const bool canonical = c && *c >= 0x80 && *c <= 0x10FFFF && !(*c >= 0xD800 && *c <= 0xDFFF) &&
                         (*c >= 0x10000) == wide && !isPrintable(*c);
  if (!canonical) return std::nullopt;
  std::string bytes;
  utf8::append(bytes, *c);
  return Unescaped{bytes, digits + 1};
}

// The text that a quoted form stands for; nullopt unless it is the quoted form that the rule
// writes: every character that may stand as it is does, and every other one is escaped.
std::optional<std::string> unquoted(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view rest = quoted.substr(1, quoted.size() - 2);
  std::string text;
  while (!rest.empty()) {
    if (rest.front() == '\\') {
      const std::optional<Unescaped> escape = unescapeOne(rest.substr(1));
      if (!escape) return std::nullopt;
      text.append(escape->bytes);
      rest.remove_prefix(1 + escape->length);
      continue;
    }
    const utf8::Decoded decoded = utf8::decode(rest);
    const char32_t c = decoded.code_point;
    const bool stands =
        decoded.valid && c != '"' && c >= ' ' && c != 0x7F && (c < 0x80 || isPrintable(c));
    if (!stands) return std::nullopt;
    text.append(rest.substr(0, decoded.length));
    rest.remove_prefix(decoded.length);
  }
  return text;
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Attr attrs[] = {{"k", text}};
  std::string record;
  renderRecord(record, kInfo, "m", attrs);

  constexpr std::string_view kHead = "INFO m k=";
  fuzz::require(record.starts_with(kHead), "the record begins with level, message and key");
  fuzz::require(std::none_of(record.begin(), record.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                "a record holds no control byte, so it fills one line");
  fuzz::require(fuzz::isValidUtf8(record), "a record is valid UTF-8");

  const std::string_view value = std::string_view(record).substr(kHead.size());
  const bool quoted = mustQuote(text);
  if (quoted) {
    fuzz::require(unquoted(value) == text, "a quoted text unquotes back to its bytes");
  } else {
    fuzz::require(value == text, "a bare text is written as its bytes");
  }
  return 0;
}
