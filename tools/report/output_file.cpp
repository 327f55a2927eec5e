/*
 * Delivers a finished report to standard output, a file or a device, and tells whether two paths
 * lead to one file. writeOutput follows links first and then picks the way by what stat() finds at
 * the end: replacement by rename for a regular or absent file, direct writing for anything else.
 * Failures travel up as text built from errno, so each text is made right after the call that
 * failed, before another call can change errno.
 */
#include "tools/report/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace telemetry::log_report {
namespace {

// As the kernel's own limit on links followed in one path.
constexpr int kMaxLinkHops = 40;

std::string failure(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The mode a new file gets: 0666 less the umask, as for any file a program creates.
mode_t newFileMode() {
  // The umask can only be read by setting one, so the old one is put back at once. With 022, 0666
  // & ~022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The file that `path` names once its symbolic links are followed, the last of them perhaps
// dangling: a link to a file not made yet names that file, to be created where it points.
std::string resolved(const std::string& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(at, error)) return at.string();
    const std::filesystem::path target = std::filesystem::read_symlink(at, error);
    if (error) return at.string();
    // A relative target counts from the link's own directory: out/last pointing at run.txt becomes
    // out/run.txt.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return at.string();
}

std::optional<std::string> replaceWhole(const std::string& path, std::string_view content,
                                        mode_t mode) {
  // Beside the target, since rename() works only within one file system.
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return failure("cannot create a temporary file for", path);
  temporary = name.data();
  // mkstemp() makes the file with mode 0600; fchmod() sets the wanted one and ignores the umask,
  // which is why newFileMode takes it off beforehand.
  const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, content);
  std::optional<std::string> failed =
      written ? std::nullopt : std::optional(failure("cannot write", temporary));
  // close() can report a write error held back until then; an earlier failure's text is kept.
  if (::close(fd) != 0 && !failed) failed = failure("cannot write", temporary);
  if (!failed && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failed = failure("cannot rename " + temporary + " to", path);
  }
  if (failed) ::unlink(temporary.c_str());
  return failed;
}

std::optional<std::string> writeInPlace(const std::string& path, std::string_view content) {
  // Neither created nor truncated: writeOutput comes here only for something that exists and is
  // not a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failure("cannot open", path);
  const bool written = writeAll(fd, content);
  std::optional<std::string> failed =
      written ? std::nullopt : std::optional(failure("cannot write", path));
  if (::close(fd) != 0 && !failed) failed = failure("cannot write", path);
  return failed;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // write() sets no errno when it returns 0, and the caller's message is built from errno.
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::optional<std::string> writeOutput(const std::string& path, std::string_view content) {
  if (path == "-") {
    if (writeAll(STDOUT_FILENO, content)) return std::nullopt;
    return "cannot write standard output: " + std::string(std::strerror(errno));
  }
  const std::string target = resolved(path);
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) {
    if (errno != ENOENT) return failure("cannot write", path);
    return replaceWhole(target, content, newFileMode());
  }
  if (S_ISREG(status.st_mode)) return replaceWhole(target, content, status.st_mode & 07777);
  return writeInPlace(target, content);
}

bool sameFile(const std::string& a, const std::string& b) {
  const std::string first = resolved(a);
  const std::string second = resolved(b);
  struct stat first_status {};
  struct stat second_status {};
  const bool first_exists = ::stat(first.c_str(), &first_status) == 0;
  const bool second_exists = ::stat(second.c_str(), &second_status) == 0;
  if (first_exists && second_exists) {
    // Device and inode together identify a file, so two hard links to it count as one.
    return first_status.st_dev == second_status.st_dev &&
           first_status.st_ino == second_status.st_ino;
  }
  if (first_exists || second_exists) return false;
  std::error_code ignored;
  return std::filesystem::weakly_canonical(first, ignored) ==
         std::filesystem::weakly_canonical(second, ignored);
}

}  // namespace telemetry::log_report
