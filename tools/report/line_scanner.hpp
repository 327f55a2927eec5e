#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/log_reader.hpp"
#include "tools/report/container_line.hpp"
#include "tools/report/report_filter.hpp"
#include "tools/report/summary.hpp"

namespace telemetry::log_report {

// Where a block of lines stands in its input.
struct BlockPlace {
  std::size_t input = 0;
  std::uint64_t first_line = 1;  // the number of its first line
};

// Where the reports of a scan go, when not into the scanner's own Summary: a Summary for each
// hour, say, of a window that moves on.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // The Summary that counts a report of this time.
  virtual Summary& summaryFor(const LogTime& time) = 0;
};

// Reads blocks of whole lines into a Summary. One per worker: it holds the scratch space that
// reading reuses from line to line.
class LineScanner {
 public:
  // Counts the reports that `filter` keeps, when given; it must outlive the scanner.
  // With a `sink`, the reports kept go where it says; the lines are counted in `summary`.
  // With an `earlier` Summary, the reports the filter leaves out that fall in its range beside
  // (ReportFilter::against) count there too.
  explicit LineScanner(Summary& summary, const ReportFilter* filter = nullptr,
                       ReportSink* sink = nullptr, Summary* earlier = nullptr)
      : summary_(summary), filter_(filter), sink_(sink), earlier_(earlier) {}

  // Reads every line of `block`, each ended by a line feed except perhaps the last; a carriage
  // return right before a line feed is dropped, as the service never writes one, and so are
  // zero bytes at the start of a line, tallied as the input's ZeroRuns; zero bytes that end the
  // block are no line. Parts of a line that a container runtime split are joined per format and
  // stream, so lines of another format between them do not join them; a part whose line does
  // not end within the block is malformed, so a block must end where no such line is open
  // (blockEnd).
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
  Parts& partsOf(const ContainerLine& line);
  void noteLastRecord(std::string_view block);

  Summary& summary_;
  const ReportFilter* filter_;
  ReportSink* sink_;
  Summary* earlier_;
  DockerScratch docker_;
  LineScratch client_;
  std::array<Parts, 4> parts_;  // CRI stdout, CRI stderr, Docker stdout, Docker stderr
};

// Where a block that begins `bytes` may end: just after a line feed where no line that a
// container runtime split is open in any format or stream (as far as the last kPartsLookback
// lines tell); 0 when there is no such place.
std::size_t blockEnd(std::string_view bytes);
constexpr std::size_t kPartsLookback = 256;

}  // namespace telemetry::log_report
