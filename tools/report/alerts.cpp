/*
 * Measures a report against the operator's thresholds and words the result, whether it fires or
 * not. alertsOf() makes an alert for each threshold that is set, and anyFires() reduces the list
 * to one answer. Both comparisons are strict: a value equal to its threshold does not fire.
 * Lacking data, the two rules part ways: the outdated alert stays quiet, the silent one fires.
 */
#include "tools/report/alerts.hpp"

#include <algorithm>
#include <cstdio>

#include "tools/report/number_text.hpp"

namespace telemetry::log_report {
namespace {

// A span in words: "3d 4h", "2h 5m", "40s".
std::string spanText(LogSeconds seconds) {
  // Smaller units are dropped: 93784 seconds give 1 day, 26 % 24 = 2 hours and 3 minutes, shown as
  // "1d 2h". Under an hour it stays in seconds, so 90 is "90s".
  const LogSeconds days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60;
  char text[64];
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lldd %lldh", static_cast<long long>(days),
                  static_cast<long long>(hours));
  } else if (hours > 0) {
    std::snprintf(text, sizeof text, "%lldh %lldm", static_cast<long long>(hours),
                  static_cast<long long>(minutes));
  } else {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  }
  return text;
}

Alert outdatedAlert(const ReportView& view, double threshold) {
  Alert alert{"outdated", false, ""};
  // Searched from the back, so empty periods at the end are skipped and the share never divides by
  // zero reports.
  const auto last = std::find_if(view.periods.rbegin(), view.periods.rend(),
                                 [](const PeriodCount& period) { return period.reports > 0; });
  if (last == view.periods.rend() || !view.outdated) {
    alert.text = "no period with reports";
    return alert;
  }
  const double share = shareOf(last->outdated, last->reports);
  alert.fires = share > threshold;
  alert.text = percentText(share) + " of " + last->label + " outdated, " +
               (alert.fires ? "above " : "not above ") + percentText(threshold);
  return alert;
}

Alert silentAlert(const ReportView& view, LogSeconds threshold, LogSeconds now) {
  Alert alert{"silent", true, ""};
  if (!view.last_record) {
    alert.text = "no record read";
    return alert;
  }
  const LogSeconds silence = now - *view.last_record;
  alert.fires = silence > threshold;
  // Clamped for the text only: a last record 30 seconds ahead of `now` reads as "0s".
  alert.text = "no record for " + spanText(std::max<LogSeconds>(silence, 0)) + ", " +
               (alert.fires ? "longer than " : "not longer than ") + spanText(threshold);
  return alert;
}

}  // namespace

std::vector<Alert> alertsOf(const ReportView& view, const AlertRules& rules, LogSeconds now) {
  std::vector<Alert> alerts;
  if (rules.outdated) alerts.push_back(outdatedAlert(view, *rules.outdated));
  if (rules.silent) alerts.push_back(silentAlert(view, *rules.silent, now));
  return alerts;
}

bool anyFires(const std::vector<Alert>& alerts) {
  return std::any_of(alerts.begin(), alerts.end(), [](const Alert& alert) { return alert.fires; });
}

}  // namespace telemetry::log_report
