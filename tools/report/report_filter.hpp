#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/log_reader.hpp"
#include "tools/report/container_line.hpp"
#include "tools/report/input_file.hpp"

namespace telemetry::log_report {

// A time of the log as one number that orders as the times do: seconds since 1970/01/01 of the
// log's local time, as if it were UTC.
using LogSeconds = std::int64_t;

LogSeconds secondsOf(const LogTime& time);
// Days since 1970/01/01 of a date of the proleptic Gregorian calendar, for any year.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
// The day since 1970/01/01 that a time falls on, for a time before it too.
inline std::int64_t dayOf(LogSeconds seconds) {
  return seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
}

// Which reports count: those from `since` on and before `until`, of one version and one model
// when given (their bytes as the client sent them). The others are left out.
struct ReportFilter {
  std::optional<LogSeconds> since;
  std::optional<LogSeconds> until;
  std::optional<std::string> version;
  std::optional<std::string> model;

  // The range counted beside, `against` earlier: [since - against, until - against), and
  // before `since`, so that the two never overlap.
  std::optional<LogSeconds> against;

  bool active() const { return since || until || version || model; }

  bool keeps(const LogTime& time, const ClientFields& client) const {
    if (version && client.version != *version) return false;
    if (model && client.model != *model) return false;
    if (!since && !until) return true;
    const LogSeconds seconds = secondsOf(time);
    return (!since || seconds >= *since) && (!until || seconds < *until);
  }

  // Whether a report that keeps() leaves out counts in the range beside.
  bool keepsEarlier(const LogTime& time, const ClientFields& client) const {
    if (!against || (version && client.version != *version) || (model && client.model != *model))
      return false;
    const LogSeconds seconds = secondsOf(time);
    return (!since || (seconds + *against >= *since && seconds < *since)) &&
           (!until || seconds + *against < *until);
  }
};

// A bound of a time range as an operator writes it: "YYYY/MM/DD[ HH:MM[:SS]]" in the log's
// local time, or a span before the last record, "N" and one of s, m, h, d ("24h", "7d").
struct TimeBound {
  std::optional<LogSeconds> at;      // an absolute time
  std::optional<LogSeconds> before;  // a span before the last record
};

// Reads a bound; nullopt when it is neither form.
std::optional<TimeBound> readTimeBound(std::string_view text);

// The time of the last record among the last `lines` lines of `bytes`, whatever runtime or
// tool framed them; nullopt when none of those is a record.
std::optional<LogSeconds> lastTimeIn(std::string_view bytes, int lines, DockerScratch& scratch);

// The time of the last record among the ends of the mapped inputs (plain files), for the spans
// before it; nullopt when none of them ends with a record.
std::optional<LogSeconds> lastRecordTime(const std::vector<InputFile>& inputs);

}  // namespace telemetry::log_report
