#pragma once

#include <cstddef>
#include <string_view>

#include "telemetry/http/clean_path.hpp"

// The properties of a cleaned request path, stated once for the fuzz target and the unit
// tests.

namespace telemetry::fuzz {

// Whether some segment between two slashes, or after the last one, is "." or "..".
inline bool holdsDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// The first property that `clean`, the cleaned form of `path`, breaks; empty when it holds
// them all: it begins with a slash, holds no empty and no dot segment, cleaning it again
// changes nothing, and it ends in a slash only where the path did or at the root.
inline std::string_view brokenCleanPathProperty(std::string_view path, std::string_view clean) {
  if (!clean.starts_with('/')) return "a clean path begins with a slash";
  if (clean.find("//") != std::string_view::npos) return "a clean path holds no empty segment";
  if (holdsDotSegment(clean)) return "a clean path holds no dot segment";
  if (http::cleanPath(clean) != clean) return "cleaning a clean path changes nothing";
  if (clean.ends_with('/') != (clean == "/" || path.ends_with('/'))) {
    return "a clean path ends in a slash only where the path did, or at the root";
  }
  return {};
}

}  // namespace telemetry::fuzz
