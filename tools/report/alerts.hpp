#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/report/report_view.hpp"

namespace telemetry::log_report {

// The thresholds that an operator's job is alerted by, through the exit status and in every
// output.
struct AlertRules {
  // The outdated share of the last period with reports above which to alert.
  std::optional<double> outdated;
  // The seconds without any record (of the log's time, against the clock) after which to alert:
  // a log gone stale or silent.
  std::optional<LogSeconds> silent;
};

// The alerts of `view` by `rules`, one for each rule, firing or not; `now` is the clock's
// local time as the log writes it. Cannot fail.
std::vector<Alert> alertsOf(const ReportView& view, const AlertRules& rules, LogSeconds now);

// Whether any of `alerts` fires.
bool anyFires(const std::vector<Alert>& alerts);

}  // namespace telemetry::log_report
