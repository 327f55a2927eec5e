/*
 * Reads a file chunk by chunk into a string and cuts off the last byte, turning a failed open or
 * read into text.
 */
#include "telemetry/version_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "telemetry/error_text.hpp"

namespace telemetry {
namespace {

// Appends the file's content to `content`; returns the failure's text, if any.
std::optional<std::string> readWhole(const char* name, std::string& content) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + std::string(name) + ": " + systemReason(errno);
  char chunk[64 * 1024];
  std::optional<std::string> failure;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, std::size_t(n));
    } else if (n == 0) {
      // A read of 0 bytes is the end of the file; an interrupted one matches no branch and is
      // tried again.
      break;
    } else if (errno != EINTR) {
      failure = "read " + std::string(name) + ": " + systemReason(errno);
      break;
    }
  }
  ::close(fd);
  return failure;
}

}  // namespace

VersionFileRead readVersionFile(const char* name) {
  std::string content;
  if (std::optional<std::string> failure = readWhole(name, content)) {
    // What was read before the failure is dropped, so the version is empty.
    return {std::string(), std::move(failure)};
  }
  // pop_back on an empty string is undefined, hence the check.
  if (!content.empty()) content.pop_back();
  return {std::move(content), std::nullopt};
}

}  // namespace telemetry
