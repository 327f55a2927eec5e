#include "tools/report/block_reader.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telemetry::log_report {
namespace {

// Makes room for `capacity` bytes in `block`, keeping what it holds.
void reserve(Block& block, std::size_t capacity) {
  if (block.capacity >= capacity) return;
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (block.size > 0) std::memcpy(data.get(), block.data.get(), block.size);
  block.data = std::move(data);
  block.capacity = capacity;
}

// The line feeds in `bytes`: 16 bytes at a time, each comparison adding one to a byte's counter
// (a match is -1), the counters summed before any can reach 256.
std::uint64_t countLineFeeds(std::string_view bytes) {
  std::uint64_t count = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  constexpr std::size_t kRoundsBeforeSum = 255;
  while (at + 16 <= bytes.size()) {
    __m128i counters = _mm_setzero_si128();
    for (std::size_t round = 0; round < kRoundsBeforeSum && at + 16 <= bytes.size();
         ++round, at += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(chunk, feed));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; at < bytes.size(); ++at) count += bytes[at] == '\n' ? 1 : 0;
  return count;
}

}  // namespace

BlockReader::BlockReader(InputFile& input, std::size_t input_index)
    : input_(input), input_index_(input_index) {}

bool BlockReader::next(Block& block) {
  if (failure_ && carry_size_ == 0) throw *failure_;
  return input_.mapped() ? nextMapped(block) : nextRead(block);
}

// Past a cut in the mapping there are only zeros: the input ends there.
bool BlockReader::nextMapped(Block& block) {
  const std::string_view rest = input_.mapped()->bytes().substr(mapped_offset_);
  if (rest.empty() || input_.mapped()->cut()) {
    input_.checkCutShort(mapped_offset_);
    return false;
  }
  std::size_t end = 0;
  for (std::size_t length = kBlockSize; end == 0; length *= 2) {
    end = length >= rest.size() ? rest.size() : blockEnd(rest.substr(0, length));
  }
  block.mapped = rest.substr(0, end);
  mapped_offset_ += end;
  place(block);
  return true;
}

bool BlockReader::nextRead(Block& block) {
  block.mapped = {};
  block.size = 0;
  reserve(block, std::max(kBlockSize, carry_size_ + kBlockSize / 2));
  if (carry_size_ > 0) std::memcpy(block.data.get(), carry_.get(), carry_size_);
  block.size = carry_size_;
  carry_size_ = 0;
  std::size_t wanted = kBlockSize;
  std::size_t end = 0;
  while (true) {
    fill(block, wanted);
    if (failure_) {
      // What came before the failure counts, up to its last whole line: the line it cut is
      // not the one the service wrote.
      const std::size_t feed = block.bytes().rfind('\n');
      end = feed == std::string_view::npos ? 0 : feed + 1;
      block.size = end;
      break;
    }
    if (at_end_) {
      end = block.size;
      break;
    }
    end = blockEnd(block.bytes());
    if (end > 0) break;
    // Not one whole line yet: a line longer than a block, or a long run of parts.
    wanted = block.size * 2;
    reserve(block, wanted);
  }
  if (end == 0 && failure_) throw *failure_;
  if (end == 0) return false;
  carry_size_ = block.size - end;
  if (carry_size_ > carry_capacity_) {
    carry_ = std::make_unique_for_overwrite<char[]>(carry_size_);
    carry_capacity_ = carry_size_;
  }
  if (carry_size_ > 0) std::memcpy(carry_.get(), block.data.get() + end, carry_size_);
  block.size = end;
  place(block);
  return true;
}

void BlockReader::place(Block& block) {
  block.place = {input_index_, next_line_};
  next_line_ += countLineFeeds(block.bytes());
  if (block.bytes().back() != '\n') ++next_line_;
}

void BlockReader::fill(Block& block, std::size_t wanted) {
  reserve(block, wanted);
  while (block.size < wanted && !at_end_) {
    std::size_t got = 0;
    try {
      got = input_.read(block.data.get() + block.size, wanted - block.size);
    } catch (const InputError& error) {
      failure_ = error;
      at_end_ = true;
    }
    if (got == 0) at_end_ = true;
    block.size += got;
  }
}

}  // namespace telemetry::log_report
