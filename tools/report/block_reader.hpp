#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tools/report/input_file.hpp"
#include "tools/report/line_scanner.hpp"

namespace telemetry::report {

// A buffer of whole lines of one input, handed from the reader to a worker and back.
struct Block {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  BlockPlace place;

  std::string_view bytes() const { return {data.get(), size}; }
};

// Cuts one input into blocks of about kBlockSize bytes of whole lines, at a line that does not
// continue in the next, so that every block can be read by itself.
class BlockReader {
 public:
  static constexpr std::size_t kBlockSize = 8 << 20;

  BlockReader(InputFile& input, std::size_t input_index);

  // Fills `block` with the next lines; false when the input is done. Throws InputError.
  bool next(Block& block);

 private:
  // Reads into `block` until it holds `wanted` bytes or the input ends.
  void fill(Block& block, std::size_t wanted);
  // Where `block` may end: just after a line feed that ends a line not continued in the next
  // line; 0 when there is no such place.
  std::size_t cut(const Block& block) const;

  InputFile& input_;
  std::size_t input_index_;
  std::uint64_t next_line_ = 1;
  bool at_end_ = false;
  // Bytes read past the last cut, which start the next block.
  std::unique_ptr<char[]> carry_;
  std::size_t carry_size_ = 0;
  std::size_t carry_capacity_ = 0;
};

}  // namespace telemetry::report
