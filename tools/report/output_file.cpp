#include "tools/report/output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace telemetry::report {
namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string failure(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> writeFileWhole(const std::string& path, std::string_view content) {
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return failure("cannot create a temporary file for", path);
  temporary = name.data();
  const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, content);
  const std::optional<std::string> failed =
      written ? std::nullopt : std::optional(failure("cannot write", temporary));
  if (::close(fd) != 0 && !failed) {
    ::unlink(temporary.c_str());
    return failure("cannot write", temporary);
  }
  if (failed) {
    ::unlink(temporary.c_str());
    return failed;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string renaming = failure("cannot rename " + temporary + " to", path);
    ::unlink(temporary.c_str());
    return renaming;
  }
  return std::nullopt;
}

}  // namespace telemetry::report
