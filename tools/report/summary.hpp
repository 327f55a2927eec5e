#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/log_reader.hpp"
#include "tools/report/bounded_counts.hpp"
#include "tools/report/iphash_set.hpp"
#include "tools/report/memory_bound.hpp"
#include "tools/report/report_filter.hpp"
#include "tools/report/text_counts.hpp"

namespace telemetry::log_report {

// A line that is not in the log's format, by its number in its input (from 1).
struct MalformedLine {
  std::size_t input = 0;
  std::uint64_t line = 0;
  const char* problem = nullptr;
};

// The zero bytes skipped in one input (see LineScanner::scan): where nothing was written.
struct ZeroRuns {
  std::uint64_t bytes = 0;
  std::uint64_t first_line = 0;  // the number of the first line that one began
};

// The hour of a line's time prefix as one sortable number, YYYYMMDDhh.
using HourKey = std::uint64_t;

HourKey hourOf(const LogTime& time);

// The reports of one hour, and of each of the first versions of the Summary's table in it, by
// their index there: a report counts in a short array that stays in cache.
struct HourCounts {
  std::uint64_t reports = 0;
  std::vector<std::uint64_t> versions;
};

// The versions, models, connections and reports of each version by hour, in bounded memory:
// what a Summary's tables move into once its run's MemoryBound is reached.
struct BoundedCounts {
  // Texts kept of the versions and of the models, and hours of a version kept: the error bound
  // of each is at most its total over these.
  static constexpr std::size_t kTextsKept = 1000;
  static constexpr std::size_t kCellsKept = 10000;

  TopCounts versions{kTextsKept};
  TopCounts models{kTextsKept};
  TopCounts cells{kCellsKept};  // keyed by cellKey
  DistinctCount iphashes;
  bool versions_moved = false;
  bool models_moved = false;
  bool iphashes_moved = false;

  // A version's reports in one hour as one text: the hour's eight bytes, then the version.
  static std::string cellKey(HourKey hour, std::string_view version);
  static std::pair<HourKey, std::string_view> cellOf(std::string_view key);

  void merge(const BoundedCounts& other);
};

// What the lines read so far add up to. One per worker; the workers' are merged at the end.
// Every line read counts once, as a report, another line or a malformed one; the parts of a
// line that a container runtime split count as one line.
//
// The versions, models and connections are counted exactly while the tables that hold them fit
// the run's MemoryBound, when given. Past it, those that hold more than a few thousand texts or
// values go on in bounded form (BoundedCounts), the table then a buffer that is moved into it
// as it fills; the reports of each version by hour go with the versions.
struct Summary {
  // The most malformed lines listed by number; the count goes on past them.
  static constexpr std::size_t kMaxListed = 100;
  // Versions counted by hour in HourCounts' array; the others in version_cells.
  static constexpr std::size_t kDenseVersions = 64;

  explicit Summary(MemoryBound* bound = nullptr);
  // Moved, never copied: the hour cache points into hours, whose nodes a move keeps.
  Summary(Summary&&) = default;
  Summary& operator=(Summary&&) = default;

 private:
  std::shared_ptr<Budget> budget_;  // first: the tables below take from it

 public:
  std::uint64_t reports = 0;
  std::uint64_t other_lines = 0;  // other records and the HTTP layer's plain lines
  std::uint64_t malformed = 0;
  std::uint64_t left_out = 0;  // reports that a filter left out
  // The latest time of a block's last line with a time prefix, once there is one.
  std::optional<LogSeconds> last_record;
  TextCounts versions;
  TextCounts models;
  IphashSet iphashes;
  std::map<HourKey, HourCounts> hours;
  // The reports by hour of the versions past the first kDenseVersions, by their index.
  std::map<std::pair<HourKey, std::uint32_t>, std::uint64_t> version_cells;
  std::vector<MalformedLine> malformed_lines;
  std::map<std::size_t, ZeroRuns> zero_runs;  // by input, for those that hold any
  std::unique_ptr<BoundedCounts> bounded;     // once the bound was reached

  std::uint64_t lines() const { return reports + other_lines + malformed + left_out; }

  void addClient(const LogTime& time, const ClientFields& client);
  void addRecordTime(LogSeconds time) {
    last_record = std::max(last_record, std::optional<LogSeconds>(time));
  }
  // Counts a malformed line and lists it, as long as it is among the first kMaxListed.
  void addMalformed(const MalformedLine& line);
  // Adds a run of `bytes` zero bytes at the start of line `line` of `input`.
  void addZeroRun(std::size_t input, std::uint64_t line, std::uint64_t bytes);
  // Sorts the list by input and line and keeps its first kMaxListed.
  void keepFirstListed();

  // Adds `other`'s counts to these; of both lists of malformed lines, the first kMaxListed
  // stay, sorted.
  void merge(Summary&& other);
  // The same, `other` left as it is.
  void merge(const Summary& other);
  // Moves what the buffers of the bounded tables hold into their bounded form, so that the
  // counts can be read: before a view is made.
  void settle();

  // The reports of each version (by its bytes) in each hour, as counted.
  template <typename Each>
  void forEachCell(Each each) const;

 private:
  // Moves the tables that grew past the bound, or the buffers of those moved before, into
  // their bounded form.
  void spill();
  void moveVersions();
  void moveModels();
  void moveIphashes();
  std::uint64_t& cell(HourCounts& hour, HourKey key, std::uint32_t version);
  template <typename Each>
  void forEachExactCell(Each each) const;

  // The counts of the hour of the last report: lines come in time order, mostly.
  HourKey last_hour_ = 0;
  HourCounts* last_hour_counts_ = nullptr;
};

template <typename Each>
void Summary::forEachExactCell(Each each) const {
  for (const auto& [hour, counts] : hours) {
    for (std::size_t i = 0; i < counts.versions.size(); ++i) {
      if (counts.versions[i] > 0) each(hour, versions.entries()[i].text(), counts.versions[i]);
    }
  }
  for (const auto& [key, count] : version_cells)
    each(key.first, versions.entries()[key.second].text(), count);
}

template <typename Each>
void Summary::forEachCell(Each each) const {
  forEachExactCell(each);
  if (bounded == nullptr) return;
  for (const TopCounts::Entry& entry : bounded->cells.entries()) {
    const auto [hour, version] = BoundedCounts::cellOf(entry.text);
    each(hour, version, entry.count);
  }
}

}  // namespace telemetry::log_report
