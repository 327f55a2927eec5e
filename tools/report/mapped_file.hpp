#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

namespace telemetry::log_report {

// A plain regular file mapped into memory, to be read without a copy, and safe when the file
// shrinks under it: a page past the file's new end, which would end the process with SIGBUS,
// reads as zero bytes instead (from there to the mapping's end), and the mapping says it was
// cut. Rotation by copying and truncating does just that to a log being read. Line reading
// skips zero bytes at the start of a line, so a cut-off mapping reads as nothing more.
class MappedFile {
 public:
  // Maps `size` bytes of `fd` from `offset`; nullopt when it cannot be mapped.
  static std::optional<MappedFile> map(int fd, std::uint64_t offset, std::uint64_t size);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return bytes_; }
  // Lets the pages of `part`, a part of bytes() that was read, go from the process's memory, so
  // that what it holds stays at the blocks being read: touched again, they are read again from
  // the file.
  static void forget(std::string_view part);
  // Whether a page was found past the file's end.
  bool cut() const;

  // What the SIGBUS handler knows of one mapping.
  struct Guarded;

 private:
  MappedFile(Guarded* guarded, void* base, std::size_t length, std::string_view bytes)
      : guarded_(guarded), base_(base), length_(length), bytes_(bytes) {}

  Guarded* guarded_;
  void* base_;
  std::size_t length_;
  std::string_view bytes_;
};

}  // namespace telemetry::log_report
