#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telemetry::log_report {

// Writes all of `bytes` to the descriptor; false when any of it cannot be written.
bool writeAll(int fd, std::string_view bytes);

// Writes `content` to the output named `path`, whole:
// - "-" is standard output;
// - a regular file, or one that does not exist yet, is replaced whole: `content` goes into a
//   temporary file beside it, renamed over it, so that a reader (such as a textfile collector)
//   never sees half a file. An existing file keeps its mode, a new one gets 0666 less the
//   umask; a symbolic link keeps pointing where it did, at the replaced file, and a dangling
//   one gets the file it points at made;
// - anything else (a device, a FIFO) is written in place, as it is.
// Gives the failure's text, or nullopt on success.
std::optional<std::string> writeOutput(const std::string& path, std::string_view content);

// Whether two paths (neither "-") name one file, once links are followed: the same file when
// both exist, else the same place. Cannot fail.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace telemetry::log_report
