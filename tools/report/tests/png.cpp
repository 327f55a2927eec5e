/*
 * Turns the bytes of a PNG file into RGB pixels. decodePng walks the chunks, gathers the
 * compressed data, inflates it in one zlib call, has unfilter restore the rows in place, and then
 * copies the colours out. A format it does not take or data that does not fit the header ends in
 * nullopt, never in a partial image.
 */
#include "tools/report/tests/png.hpp"

#include <zlib.h>

#include <cstdlib>
#include <string>

namespace telemetry::log_report::testing_support {
namespace {

// Needs at least four bytes. The cast to unsigned keeps a byte of 0x80 or more from being
// sign-extended over the bytes before it.
std::uint32_t bigEndian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// Picks the neighbour nearest to left + up - up_left, ties going to left, then up. With 10, 20 and
// 15 the estimate is 15, so up_left wins.
std::uint8_t paeth(int left, int up, int up_left) {
  const int estimate = left + up - up_left;
  const int to_left = std::abs(estimate - left);
  const int to_up = std::abs(estimate - up);
  const int to_up_left = std::abs(estimate - up_left);
  if (to_left <= to_up && to_left <= to_up_left) return static_cast<std::uint8_t>(left);
  return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

// Undoes the filter of each row in place: None, Sub, Up, Average, Paeth.
bool unfilter(std::vector<std::uint8_t>& data, std::size_t rows, std::size_t stride,
              std::size_t pixel) {
  // Rows go top down and bytes left to right, because each byte is rebuilt from neighbours that
  // must already be restored.
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = data.data() + y * (stride + 1);
    const std::uint8_t filter = row[0];
    std::uint8_t* bytes = row + 1;
    const std::uint8_t* above = y > 0 ? data.data() + (y - 1) * (stride + 1) + 1 : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      const int left = x >= pixel ? bytes[x - pixel] : 0;
      const int up = above != nullptr ? above[x] : 0;
      const int up_left = above != nullptr && x >= pixel ? above[x - pixel] : 0;
      int add = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          add = left;
          break;
        case 2:
          add = up;
          break;
        case 3:
          add = (left + up) / 2;
          break;
        case 4:
          add = paeth(left, up, up_left);
          break;
        default:
          return false;
      }
      // The sum wraps modulo 256, as the filters require: 200 + 100 becomes 44.
      bytes[x] = static_cast<std::uint8_t>(bytes[x] + add);
    }
  }
  return true;
}

}  // namespace

std::optional<Image> decodePng(std::string_view file) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (!file.starts_with(kSignature)) return std::nullopt;
  file.remove_prefix(kSignature.size());
  Image image;
  int color_type = -1;
  std::string compressed;
  // A chunk is a length, a type, the data and a CRC: 12 bytes besides the data.
  while (file.size() >= 12) {
    const std::uint32_t length = bigEndian32(file);
    if (file.size() < 12 + std::size_t{length}) return std::nullopt;
    const std::string_view type = file.substr(4, 4);
    const std::string_view data = file.substr(8, length);
    if (type == "IHDR" && length == 13) {
      image.width = bigEndian32(data);
      image.height = bigEndian32(data.substr(4));
      const bool plain = data[8] == 8 && data[10] == 0 && data[11] == 0 && data[12] == 0;
      if (!plain) return std::nullopt;
      color_type = data[9];
    } else if (type == "IDAT") {
      // The IDAT chunks together hold one zlib stream, cut at arbitrary places, so they are joined
      // before inflating.
      compressed.append(data);
    } else if (type == "IEND") {
      break;
    }
    file.remove_prefix(12 + std::size_t{length});
  }
  if (color_type != 2 && color_type != 6) return std::nullopt;
  const std::size_t pixel = color_type == 2 ? 3 : 4;
  const std::size_t stride = std::size_t{image.width} * pixel;
  // Each row has a filter byte in front: 2 RGB pixels by 3 rows take (6 + 1) * 3 = 21 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  uLongf raw_size = raw.size();
  if (::uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(compressed.data()),
                   compressed.size()) != Z_OK ||
      raw_size != raw.size() || !unfilter(raw, image.height, stride, pixel)) {
    return std::nullopt;
  }
  image.pixels.reserve(std::size_t{image.width} * image.height);
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = raw.data() + y * (stride + 1) + 1;
    for (std::size_t x = 0; x < image.width; ++x) {
      image.pixels.push_back({row[x * pixel], row[x * pixel + 1], row[x * pixel + 2]});
    }
  }
  return image;
}

}  // namespace telemetry::log_report::testing_support
