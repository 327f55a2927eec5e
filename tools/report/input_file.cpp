#include "tools/report/input_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace telemetry::report {
namespace {

// zlib's own buffer: large reads of a plain file go straight into the caller's buffer, and
// decompression needs room for a large share of a block.
constexpr unsigned kZlibBuffer = 1 << 20;

std::string reason(int error_number) { return std::strerror(error_number); }

// zlib's message without the "<fd:N>: " that names the descriptor it was opened from.
std::string withoutDescriptor(std::string_view message) {
  const std::size_t colon = message.find(": ");
  if (message.starts_with("<fd:") && colon != std::string_view::npos)
    message.remove_prefix(colon + 2);
  return std::string(message);
}

// Whether the file starts with the gzip magic bytes.
bool startsWithGzipMagic(int fd) {
  unsigned char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Maps a plain regular file of `size` bytes; nullopt when it cannot be mapped, and it is read.
std::optional<std::string_view> mapPlainFile(int fd, std::uint64_t size) {
  if (size == 0 || startsWithGzipMagic(fd)) return std::nullopt;
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return std::nullopt;
  ::madvise(at, size, MADV_SEQUENTIAL);
  return std::string_view(static_cast<const char*>(at), size);
}

}  // namespace

InputFile::InputFile(std::string path) : name_(path == "-" ? "standard input" : path) {
  const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError{"cannot open " + name_ + ": " + reason(errno)};
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      ::close(fd);
      throw InputError{"cannot read " + name_ + ": " + reason(EISDIR)};
    }
    if (S_ISREG(status.st_mode)) {
      size_ = static_cast<std::uint64_t>(status.st_size);
      mapped_ = mapPlainFile(fd, *size_);
    }
  }
  file_ = ::gzdopen(fd, "rb");
  if (file_ == nullptr) {
    ::close(fd);
    throw InputError{"cannot read " + name_ + ": out of memory"};
  }
  ::gzbuffer(file_, kZlibBuffer);
}

InputFile::~InputFile() {
  if (file_ != nullptr) ::gzclose(file_);
}

InputFile::InputFile(InputFile&& other) noexcept
    : name_(std::move(other.name_)),
      file_(std::exchange(other.file_, nullptr)),
      size_(other.size_) {}

std::size_t InputFile::read(char* into, std::size_t size) {
  const auto request = static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
  const int got = ::gzread(file_, into, request);
  int code = Z_OK;
  const char* message = ::gzerror(file_, &code);
  // zlib ends a cut-short gzip stream as if it were whole, and only tells so here.
  if (got > 0 || (got == 0 && code != Z_BUF_ERROR)) return static_cast<std::size_t>(got);
  throw InputError{"cannot read " + name_ + ": " +
                   (code == Z_ERRNO ? reason(errno) : withoutDescriptor(message))};
}

std::uint64_t InputFile::bytesTaken() const {
  const z_off_t offset = ::gzoffset(file_);
  return offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
}

}  // namespace telemetry::report
