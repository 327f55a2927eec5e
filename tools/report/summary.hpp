#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/log_reader.hpp"
#include "tools/report/iphash_set.hpp"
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

// What the lines read so far add up to. One per worker; the workers' are merged at the end.
// Every line read counts once, as a report, another line or a malformed one; the parts of a
// line that a container runtime split count as one line.
struct Summary {
  // The most malformed lines listed by number; the count goes on past them.
  static constexpr std::size_t kMaxListed = 100;

  Summary() = default;
  // Moved, never copied: the hour cache points into reports_by_hour, whose nodes a move keeps.
  Summary(Summary&&) = default;
  Summary& operator=(Summary&&) = default;

  std::uint64_t reports = 0;
  std::uint64_t other_lines = 0;  // other records and the HTTP layer's plain lines
  std::uint64_t malformed = 0;
  std::uint64_t left_out = 0;  // reports that a filter left out
  TextCounts versions;
  TextCounts models;
  IphashSet iphashes;
  std::map<HourKey, std::uint64_t> reports_by_hour;
  std::vector<MalformedLine> malformed_lines;
  std::map<std::size_t, ZeroRuns> zero_runs;  // by input, for those that hold any

  std::uint64_t lines() const { return reports + other_lines + malformed + left_out; }

  void addClient(const LogTime& time, const ClientFields& client);
  // Counts a malformed line and lists it, as long as it is among the first kMaxListed.
  void addMalformed(const MalformedLine& line);
  // Adds a run of `bytes` zero bytes at the start of line `line` of `input`.
  void addZeroRun(std::size_t input, std::uint64_t line, std::uint64_t bytes);
  // Sorts the list by input and line and keeps its first kMaxListed.
  void keepFirstListed();

  // Adds `other`'s counts to these; of both lists of malformed lines, the first kMaxListed
  // stay, sorted.
  void merge(Summary&& other);

 private:
  // The count of the hour of the last report: lines come in time order, mostly.
  HourKey last_hour_ = 0;
  std::uint64_t* last_hour_count_ = nullptr;
};

}  // namespace telemetry::log_report
