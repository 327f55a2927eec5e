// Request path cleaning on arbitrary bytes: the result has every property of a clean path.

#include "telemetry/http/clean_path.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/clean_path_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = http::cleanPath(path);
  const std::string_view broken = fuzz::brokenCleanPathProperty(path, clean);
  fuzz::require(broken.empty(), broken);
  return 0;
}
