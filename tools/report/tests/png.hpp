#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace telemetry::log_report::testing_support {

struct Rgb {
  std::uint8_t r, g, b;
};

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgb> pixels;  // row by row
};

// Decodes a PNG file of 8-bit RGB or RGBA without interlacing, as a browser's screenshot is;
// nullopt for anything else.
std::optional<Image> decodePng(std::string_view file);

}  // namespace telemetry::log_report::testing_support
