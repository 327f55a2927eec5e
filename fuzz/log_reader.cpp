// The log read back. As a value, any bytes written by the text rule read back to themselves,
// alone and as a "Client" record. As lines, every line is a "Client" record, another line or a
// malformed one; a record read is exactly the one the logger writes for its fields; and the
// operator's scanner takes any bytes at all, counting no more lines than were written.

#include "telemetry/log_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "telemetry/log.hpp"
#include "tools/report/line_scanner.hpp"

namespace telemetry {
namespace {

using fuzz::require;

void checkValue(std::string_view value) {
  std::string text;
  appendLogText(text, value);
  std::string scratch;
  const std::optional<LogTextRead> read = readLogText(text, scratch);
  require(read && read->value == value && read->length == text.size(),
          "a text the logger writes reads back to its bytes");

  std::string line = "2026/12/21 09:38:12 ";
  const Attr attrs[] = {
      {"iphash", std::uint64_t{4294967295}}, {"version", value}, {"model", value}};
  renderRecord(line, kInfo, "Client", attrs);
  LineScratch line_scratch;
  const LogLineRead record = readLogLine(line, line_scratch);
  require(record.kind == LogLineRead::kClient && record.client.iphash == 4294967295 &&
              record.client.version == value && record.client.model == value,
          "a Client record the logger writes reads back to its fields");
}

// Each line by itself: a record read must render back to the very line.
void checkLines(std::string_view bytes) {
  LineScratch scratch;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view line = bytes.substr(0, feed);
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
    const LogLineRead read = readLogLine(line, scratch);
    if (read.kind == LogLineRead::kMalformed) {
      require(read.problem != nullptr, "a malformed line says why");
    } else if (read.kind == LogLineRead::kClient) {
      const ClientFields client = read.client;
      const Attr attrs[] = {{"iphash", std::uint64_t{client.iphash}},
                            {"version", client.version},
                            {"model", client.model}};
      std::string rendered = "INFO ";
      renderRecord(rendered, kInfo, "Client", attrs);
      require(line.ends_with(std::string_view(rendered).substr(5)),
              "a record read is the one the logger writes for its fields");
    }
  }
}

// Zero bytes at a line's start are where nothing was written: skipped and tallied, and a run
// of them that ends the input is no line. Every other line, one of which anything was written
// (a byte other than zero, or its line feed), counts.
void checkScanner(std::string_view bytes) {
  std::size_t physical = 0;
  std::size_t written = 0;
  log_report::ZeroRuns zeros;
  for (std::size_t at = 0; at < bytes.size(); ++physical) {
    const std::size_t text = std::min(bytes.find_first_not_of('\0', at), bytes.size());
    if (text > at) {
      if (zeros.bytes == 0) zeros.first_line = physical + 1;
      zeros.bytes += text - at;
    }
    written += text < bytes.size() ? 1 : 0;
    const std::size_t feed = bytes.find('\n', text);
    at = feed == std::string_view::npos ? bytes.size() : feed + 1;
  }
  log_report::Summary summary;
  log_report::LineScanner scanner(summary);
  scanner.scan(bytes, {0, 1});
  require(summary.lines() <= written, "no more lines are counted than were written");
  require(written == 0 || summary.lines() > 0, "every line written counts");
  const auto runs = summary.zero_runs.find(0);
  require(runs == summary.zero_runs.end()
              ? zeros.bytes == 0
              : runs->second.bytes == zeros.bytes && runs->second.first_line == zeros.first_line,
          "the zero bytes skipped are tallied from their first line");
  require(summary.malformed_lines.size() <= summary.malformed, "listed lines are counted");
  for (const log_report::MalformedLine& line : summary.malformed_lines) {
    require(line.line >= 1 && line.line <= physical, "a malformed line's number is a line's");
  }
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  telemetry::checkValue(bytes);
  telemetry::checkLines(bytes);
  telemetry::checkScanner(bytes);
  return 0;
}
