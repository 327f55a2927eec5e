#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/report/mapped_file.hpp"

namespace telemetry::log_report {

// A failure to open or read an input, with a text for the operator.
struct InputError {
  std::string text;
};

// One input: a file, or standard input for "-" from where it stands; gzip-compressed or plain,
// told by its first bytes whatever its name (zlib reads a plain file as it is). Concatenated
// gzip members, as rotated logs joined with cat, read as one. A plain file that shrinks while
// it is read (rotated by copying and truncating) ends where it was cut, with a note.
// Plain regular files are mapped rather than read.
class InputFile {
 public:
  // Opens `path`; throws InputError when it cannot be opened.
  explicit InputFile(std::string path);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& name() const { return name_; }
  // Reads up to `size` bytes into `into`; gives how many, 0 at the end. Throws InputError.
  std::size_t read(char* into, std::size_t size);
  // The bytes of the file itself (compressed ones for gzip) read so far, and its size when it
  // is a regular file: for the progress line.
  std::uint64_t bytesTaken() const;
  std::optional<std::uint64_t> size() const { return size_; }
  // The whole content of a plain regular file, mapped into memory: it is then read from there
  // without a copy, and read() is not used.
  const std::optional<MappedFile>& mapped() const { return mapped_; }
  // At the end of a regular file, or of its mapping: notes whether it was cut short under the
  // reader, `taken` bytes into it.
  void checkCutShort(std::uint64_t taken);
  // A note for the operator once the file was found cut short while it was read.
  const std::optional<std::string>& note() const { return note_; }

 private:
  std::string name_;
  gzFile file_ = nullptr;
  int fd_ = -1;  // owned by file_
  std::uint64_t start_ = 0;
  std::optional<std::uint64_t> size_;
  std::optional<MappedFile> mapped_;
  std::optional<std::string> note_;
};

}  // namespace telemetry::log_report
