#pragma once

#include <optional>
#include <string>

namespace telemetry {

// The values that start-up leaves behind. Both are written by the entry routine before the
// listener opens and only read afterwards, so they need no lock.

// The latest version: the latest-version file less its final byte; empty when reading it
// failed.
extern std::string version;

// The failure of reading the latest-version file, if any; read by the entry routine alone.
extern std::optional<std::string> err;

}  // namespace telemetry
