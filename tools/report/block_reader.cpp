#include "tools/report/block_reader.hpp"

#include <algorithm>
#include <cstring>

namespace telemetry::report {
namespace {

// Makes room for `capacity` bytes in `block`, keeping what it holds.
void reserve(Block& block, std::size_t capacity) {
  if (block.capacity >= capacity) return;
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (block.size > 0) std::memcpy(data.get(), block.data.get(), block.size);
  block.data = std::move(data);
  block.capacity = capacity;
}

}  // namespace

BlockReader::BlockReader(InputFile& input, std::size_t input_index)
    : input_(input), input_index_(input_index) {}

bool BlockReader::next(Block& block) {
  block.size = 0;
  reserve(block, std::max(kBlockSize, carry_size_ + kBlockSize / 2));
  if (carry_size_ > 0) std::memcpy(block.data.get(), carry_.get(), carry_size_);
  block.size = carry_size_;
  carry_size_ = 0;
  std::size_t wanted = kBlockSize;
  std::size_t end = 0;
  while (true) {
    fill(block, wanted);
    if (at_end_) {
      end = block.size;
      break;
    }
    end = cut(block);
    if (end > 0) break;
    // Not one whole line yet: a line longer than a block, or a long run of parts.
    wanted = block.size * 2;
    reserve(block, wanted);
  }
  if (end == 0) return false;
  carry_size_ = block.size - end;
  if (carry_size_ > carry_capacity_) {
    carry_ = std::make_unique_for_overwrite<char[]>(carry_size_);
    carry_capacity_ = carry_size_;
  }
  if (carry_size_ > 0) std::memcpy(carry_.get(), block.data.get() + end, carry_size_);
  block.size = end;
  block.place = {input_index_, next_line_};
  const char* data = block.data.get();
  next_line_ += static_cast<std::uint64_t>(std::count(data, data + end, '\n'));
  if (end > 0 && data[end - 1] != '\n') ++next_line_;
  return true;
}

void BlockReader::fill(Block& block, std::size_t wanted) {
  reserve(block, wanted);
  while (block.size < wanted && !at_end_) {
    const std::size_t got = input_.read(block.data.get() + block.size, wanted - block.size);
    if (got == 0) at_end_ = true;
    block.size += got;
  }
}

std::size_t BlockReader::cut(const Block& block) const {
  const std::string_view bytes = block.bytes();
  std::size_t feed = bytes.rfind('\n');
  while (feed != std::string_view::npos) {
    const std::size_t previous = feed == 0 ? std::string_view::npos : bytes.rfind('\n', feed - 1);
    const std::size_t line_start = previous == std::string_view::npos ? 0 : previous + 1;
    if (mayEndBlockAfter(bytes.substr(line_start, feed - line_start))) return feed + 1;
    feed = previous;
  }
  return 0;
}

}  // namespace telemetry::report
