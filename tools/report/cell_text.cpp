#include "tools/report/cell_text.hpp"

#include <utf8proc.h>

#include "telemetry/utf8.hpp"

namespace telemetry::log_report {
namespace {

std::size_t columnsOf(char32_t code_point) {
  const int columns = utf8proc_charwidth(static_cast<utf8proc_int32_t>(code_point));
  return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text);
    width += columnsOf(decoded.code_point);
    text.remove_prefix(decoded.length);
  }
  return width;
}

std::string cutToWidth(std::string_view text, std::size_t columns) {
  // A character takes no more columns than it has bytes.
  if (text.size() <= columns) return std::string(text);
  std::size_t width = 0;
  std::size_t at = 0;
  std::size_t fits = 0;  // where the text is cut when it is too wide: one column left for "…"
  while (at < text.size()) {
    const utf8::Decoded decoded = utf8::decode(text.substr(at));
    width += columnsOf(decoded.code_point);
    if (width > columns) return std::string(text.substr(0, fits)) + "\xe2\x80\xa6";
    at += decoded.length;
    if (width + 1 <= columns) fits = at;
  }
  return std::string(text);
}

}  // namespace telemetry::log_report
