#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telemetry::report {

// Writes `content` to `path` whole or not at all: into a temporary file beside it, which is
// then renamed over it, so that a reader (such as a textfile collector) never sees half a
// file. The file is readable by all, as such collectors expect. Gives the failure's text, or
// nullopt on success.
std::optional<std::string> writeFileWhole(const std::string& path, std::string_view content);

}  // namespace telemetry::report
