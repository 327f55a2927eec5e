#include "tools/report/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace telemetry::log_report {
namespace {

// zlib's own buffer: a read of a plain file at least this large, or of twice this for gzip,
// goes straight into the caller's buffer, and a block's reads are larger.
constexpr unsigned kZlibBuffer = 128 << 10;

std::string reason(int error_number) { return std::strerror(error_number); }

// zlib's message without the "<fd:N>: " that names the descriptor it was opened from.
std::string withoutDescriptor(std::string_view message) {
  const std::size_t colon = message.find(": ");
  if (message.starts_with("<fd:") && colon != std::string_view::npos)
    message.remove_prefix(colon + 2);
  return std::string(message);
}

// Whether the file starts with the gzip magic bytes at `offset`.
bool startsWithGzipMagic(int fd, std::uint64_t offset) {
  unsigned char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, static_cast<off_t>(offset)) == 2 && magic[0] == 0x1f &&
         magic[1] == 0x8b;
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
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      start_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
      const auto size = static_cast<std::uint64_t>(status.st_size);
      size_ = size > start_ ? size - start_ : 0;
      if (!startsWithGzipMagic(fd, start_)) {
        if (std::optional<MappedFile> mapped = MappedFile::map(fd, start_, *size_))
          mapped_.emplace(std::move(*mapped));
      }
    }
  }
  fd_ = fd;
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
      fd_(other.fd_),
      start_(other.start_),
      size_(other.size_),
      mapped_(std::move(other.mapped_)),
      note_(std::move(other.note_)) {}

std::size_t InputFile::read(char* into, std::size_t size) {
  const auto request = static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
  const int got = ::gzread(file_, into, request);
  int code = Z_OK;
  const char* message = ::gzerror(file_, &code);
  // zlib ends a cut-short gzip stream as if it were whole, and only tells so here.
  if (got > 0) return static_cast<std::size_t>(got);
  if (got == 0 && code != Z_BUF_ERROR) {
    checkCutShort(bytesTaken());
    return 0;
  }
  throw InputError{"cannot read " + name_ + ": " +
                   (code == Z_ERRNO ? reason(errno) : withoutDescriptor(message))};
}

std::uint64_t InputFile::bytesTaken() const {
  const z_off_t offset = ::gzoffset(file_);
  return offset > 0 && static_cast<std::uint64_t>(offset) > start_
             ? static_cast<std::uint64_t>(offset) - start_
             : 0;
}

void InputFile::checkCutShort(std::uint64_t taken) {
  struct stat status {};
  if (!size_ || note_ || ::fstat(fd_, &status) != 0) return;
  const auto now = static_cast<std::uint64_t>(status.st_size);
  const bool cut = mapped_ && mapped_->cut();
  if (!cut && now >= start_ + taken && now >= start_ + *size_) return;
  note_ = name_ + " was cut short to " + std::to_string(now) +
          " bytes while it was read (rotated by copying and truncating?): its lines from where "
          "it was cut on are not counted";
}

}  // namespace telemetry::log_report
