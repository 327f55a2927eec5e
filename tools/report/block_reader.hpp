#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tools/report/input_file.hpp"
#include "tools/report/line_scanner.hpp"

namespace telemetry::log_report {

// Whole lines of one input, handed from the reader to a worker and back: in a buffer of the
// block's own, or in the mapped file.
struct Block {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::string_view mapped;  // the lines of a mapped input; the buffer is then not used
  BlockPlace place;

  std::string_view bytes() const {
    return mapped.data() != nullptr ? mapped : std::string_view(data.get(), size);
  }
};

// Cuts one input into blocks of about kBlockSize bytes of whole lines, where no line that a
// container runtime split is open, so that every block can be read by itself.
class BlockReader {
 public:
  static constexpr std::size_t kBlockSize = 8 << 20;

  BlockReader(InputFile& input, std::size_t input_index);

  // Fills `block` with the next lines; false when the input is done. Throws InputError: once
  // the whole lines read before the failure have been given.
  bool next(Block& block);
  // The bytes of the file taken so far, for the progress line.
  std::uint64_t bytesTaken() const {
    return input_.mapped() ? mapped_offset_ : input_.bytesTaken();
  }

 private:
  bool nextRead(Block& block);
  bool nextMapped(Block& block);
  // Reads into `block` until it holds `wanted` bytes or the input ends.
  void fill(Block& block, std::size_t wanted);
  // Numbers the lines of `block`, which is done.
  void place(Block& block);

  InputFile& input_;
  std::size_t input_index_;
  std::uint64_t next_line_ = 1;
  std::size_t mapped_offset_ = 0;
  bool at_end_ = false;
  std::optional<InputError> failure_;  // thrown once the lines before it are given
  // Bytes read past the last cut, which start the next block.
  std::unique_ptr<char[]> carry_;
  std::size_t carry_size_ = 0;
  std::size_t carry_capacity_ = 0;
};

}  // namespace telemetry::log_report
