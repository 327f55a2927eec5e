#include "telemetry/http/clean_path.hpp"

#include <cstddef>

namespace telemetry::http {
namespace {

// Drops the last segment of `clean`, which holds no "..", so that a ".." cancels it; at the
// root there is none and the ".." goes with nothing.
void dropLastSegment(std::string& clean) {
  const std::size_t slash = clean.rfind('/');
  clean.resize(slash == 0 ? 1 : slash);
}

void appendSegment(std::string& clean, std::string_view segment) {
  if (clean.size() > 1) clean += '/';
  clean += segment;
}

}  // namespace

// `clean` is kept without a trailing "/" (but for the root) while the segments are walked,
// so every segment is appended or dropped in place.
std::string cleanPath(std::string_view path) {
  std::string clean;
  clean.reserve(path.size() + 1);
  clean += '/';
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      dropLastSegment(clean);
    } else if (!segment.empty() && segment != ".") {
      appendSegment(clean, segment);
    }
    start = end + 1;
  }
  if (clean.size() > 1 && !path.empty() && path.back() == '/') clean += '/';
  return clean;
}

}  // namespace telemetry::http
