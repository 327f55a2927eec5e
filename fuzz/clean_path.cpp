// Request path cleaning on arbitrary bytes: the result is a clean path, cleaning it again
// changes nothing, and it ends in "/" only where the path did or when it is the root.

#include "telemetry/http/clean_path.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"

namespace telemetry {
namespace {

// Whether some segment between two slashes, or after the last one, is "." or "..".
bool holdsDotSegment(std::string_view path) {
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

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  using fuzz::require;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = http::cleanPath(path);
  require(clean.starts_with('/'), "a clean path begins with a slash");
  require(clean.find("//") == std::string::npos, "a clean path holds no empty segment");
  require(!holdsDotSegment(clean), "a clean path holds no dot segment");
  require(http::cleanPath(clean) == clean, "cleaning a clean path changes nothing");
  require(clean.ends_with('/') == (clean == "/" || path.ends_with('/')),
          "a clean path ends in a slash only where the path did, or at the root");
  return 0;
}
