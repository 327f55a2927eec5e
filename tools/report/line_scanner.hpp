#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/log_reader.hpp"
#include "tools/report/container_line.hpp"
#include "tools/report/summary.hpp"

namespace telemetry::report {

// Where a block of lines stands in its input.
struct BlockPlace {
  std::size_t input = 0;
  std::uint64_t first_line = 1;  // the number of its first line
};

// Reads blocks of whole lines into a Summary. One per worker: it holds the scratch space that
// reading reuses from line to line.
class LineScanner {
 public:
  explicit LineScanner(Summary& summary) : summary_(summary) {}

  // Reads every line of `block`, each ended by a line feed except perhaps the last. Parts of
  // a line that a container runtime split are joined per stream; a part whose line does not
  // end within the block is malformed, so a block must not end inside such a line.
  void scan(std::string_view block, const BlockPlace& place);

 private:
  // The parts of one stream's line met so far.
  struct Parts {
    std::string text;
    std::uint64_t first_line = 0;
    bool open = false;
  };

  void readContainerLine(std::string_view line, std::size_t input, std::uint64_t number);
  void readLogLine(std::string_view line, std::size_t input, std::uint64_t number);
  Parts& partsOf(std::string_view stream);

  Summary& summary_;
  DockerScratch docker_;
  LineScratch client_;
  std::array<Parts, 2> parts_;  // stdout, stderr
};

// Whether a block may end after `line` (without its line feed): not when the line is a part of
// a longer one.
bool mayEndBlockAfter(std::string_view line);

}  // namespace telemetry::report
