// The report reader over a body fed in pieces: whatever the pieces, it gives the reading of the
// whole body, both the verdict and the texts taken.
//
// The input is a cutting rule and then the body: its first byte gives how many of the bytes
// after it (0 to 7) are piece sizes, which are used in turn until the body is used up; a size
// of 0 feeds an empty piece. With no sizes the body is fed one byte at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "telemetry/json_reader.hpp"

namespace telemetry {
namespace {

using fuzz::require;

struct Reading {
  bool well_formed = false;
  std::string version{"unset version"};
  std::string model{"unset model"};

  bool operator==(const Reading&) const = default;
};

Reading readWhole(std::string_view body) {
  Reading reading;
  const StringMember members[] = {{"version", &reading.version}, {"model", &reading.model}};
  reading.well_formed = readStringMembers(body, members);
  return reading;
}

// Feeds each piece from a heap block of exactly its size, so that the sanitizers see a read
// past its end.
void feedCopy(MemberReader& reader, std::string_view piece) {
  auto block = std::make_unique<char[]>(piece.size());
  if (!piece.empty()) std::memcpy(block.get(), piece.data(), piece.size());
  reader.feed({block.get(), piece.size()});
}

Reading readInPieces(std::string_view body, std::string_view piece_sizes) {
  Reading reading;
  const StringMember members[] = {{"version", &reading.version}, {"model", &reading.model}};
  MemberReader reader(members);
  std::size_t next_size = 0;
  std::size_t empty_in_a_row = 0;
  while (!body.empty()) {
    std::size_t size = 1;
    if (!piece_sizes.empty()) {
      size = static_cast<unsigned char>(piece_sizes[next_size++ % piece_sizes.size()]);
      // Sizes that are all 0 would never use the body up.
      empty_in_a_row = size == 0 ? empty_in_a_row + 1 : 0;
      if (empty_in_a_row > piece_sizes.size()) size = body.size();
    }
    const std::string_view piece = body.substr(0, size);
    feedCopy(reader, piece);
    body.remove_prefix(piece.size());
  }
  reading.well_formed = reader.finish();
  return reading;
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t count =
      std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 8, input.size() - 1);
  const std::string_view piece_sizes = input.substr(1, count);
  const std::string_view body = input.substr(1 + count);
  require(readInPieces(body, piece_sizes) == readWhole(body),
          "a body read in pieces reads as the whole body");
  return 0;
}
