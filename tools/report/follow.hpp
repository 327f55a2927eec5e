#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/report/bounded_counts.hpp"
#include "tools/report/input_file.hpp"
#include "tools/report/report_filter.hpp"
#include "tools/report/report_view.hpp"
#include "tools/report/summary.hpp"

namespace telemetry::log_report {

// What a followed log adds up to, in memory bounded whatever the run time and whatever the
// clients send: a Summary counting exactly within the run's MemoryBound, then in bounded form.
class FollowTotals {
 public:
  explicit FollowTotals(MemoryBound* bound = nullptr) : totals_(bound) {}

  // Adds what a piece of the log added up to.
  void fold(Summary&& piece);
  ReportView view(const std::vector<std::string>& input_names,
                  const std::optional<std::string>& latest, Period period, bool filtered,
                  std::size_t top) const;

 private:
  Summary totals_;
};

// Follows logs as they grow, as `tail -F` does: each named file is read to its end, then
// whatever is appended; a file replaced (renamed away, a new one in its place) is read to its
// end and the new one from its start, and a file truncated is read again from its start.
struct FollowOptions {
  std::vector<std::string> paths;
  const ReportFilter* filter = nullptr;
  MemoryBound* bound = nullptr;
  std::chrono::milliseconds interval{15000};
  // Called every interval with the totals so far, and once more at the end.
  std::function<void(const FollowTotals&)> publish;
};

// Runs until SIGINT or SIGTERM, which it takes over; gives false when a file cannot be opened
// at the start (the message is on standard error).
bool follow(const FollowOptions& options);

}  // namespace telemetry::log_report
