#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/report/bounded_counts.hpp"
#include "tools/report/input_file.hpp"
#include "tools/report/line_scanner.hpp"
#include "tools/report/report_filter.hpp"
#include "tools/report/report_view.hpp"
#include "tools/report/summary.hpp"

namespace telemetry::log_report {

// What a followed log adds up to, in memory bounded whatever the run time and whatever the
// clients send: Summaries counting exactly within the run's MemoryBound, then in bounded form.
// With a window, only the reports of the hours from the one `window` seconds before the last
// record read count: each hour's are kept apart, and dropped once the window has passed them.
class FollowTotals : public ReportSink {
 public:
  explicit FollowTotals(MemoryBound* bound = nullptr,
                        std::optional<LogSeconds> window = std::nullopt)
      : bound_(bound), window_(window), totals_(bound) {}

  // Where the reports of the pieces scanned go: here, by hour, with a window.
  ReportSink* sink() { return window_ ? this : nullptr; }
  Summary& summaryFor(const LogTime& time) override;
  // Adds what a piece of the log added up to, its reports among them unless they went to the
  // sink.
  void fold(Summary&& piece);
  ReportView view(const std::vector<std::string>& input_names,
                  const std::optional<std::string>& latest, Period period, bool filtered,
                  std::size_t top, std::size_t adoption) const;

 private:
  // The first hour the window holds, as of the last record.
  HourKey windowStart() const;

  MemoryBound* bound_;
  std::optional<LogSeconds> window_;
  Summary totals_;
  std::map<HourKey, Summary> hours_;
  std::uint64_t routed_ = 0;  // the reports ever counted by hour
};

// One followed file: where it was read to, and the start of a line not yet ended. Each poll
// reads what was appended; a file replaced under its name (renamed away, a new one in its
// place) is read to its end, its unfinished last line taken as a line, and the new one read
// from its start; a file truncated is read again from its start; a file not there yet is
// opened once it is.
class FollowedFile {
 public:
  // `index`: the file's number among the inputs, for the malformed lines it holds.
  FollowedFile(std::string path, std::size_t index) : path_(std::move(path)), index_(index) {}
  ~FollowedFile() { closeFile(); }
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;

  // Opens the file named by the path; false, with errno set, when it cannot be opened.
  bool open();
  // Adds what the file holds since the last poll to `totals`, counting the reports `filter`
  // keeps (all when null).
  void poll(const ReportFilter* filter, FollowTotals& totals);

 private:
  void readToEnd(const ReportFilter* filter, FollowTotals& totals);
  // The last line of a file that ends without its line feed.
  void endLine(const ReportFilter* filter, FollowTotals& totals);
  void closeFile();

  std::string path_;
  std::size_t index_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t next_line_ = 1;
  std::string pending_;
  std::unique_ptr<char[]> buffer_;
};

// Follows logs as they grow, as `tail -F` does: each named file is read to its end, then
// whatever is appended; a file replaced (renamed away, a new one in its place) is read to its
// end and the new one from its start, and a file truncated is read again from its start; a
// file not there yet is waited for.
struct FollowOptions {
  std::vector<std::string> paths;
  const ReportFilter* filter = nullptr;
  MemoryBound* bound = nullptr;
  std::optional<LogSeconds> window;  // see FollowTotals
  std::chrono::milliseconds interval{15000};
  // Called every interval with the totals so far, and once more at the end.
  std::function<void(const FollowTotals&)> publish;
};

// Runs until SIGINT or SIGTERM, which it takes over; gives false when a file cannot be opened
// at the start (the message is on standard error).
bool follow(const FollowOptions& options);

}  // namespace telemetry::log_report
