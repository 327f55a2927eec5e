/*
 * Renders a ReportView as text in the Prometheus exposition format. The view is only read: the
 * text grows in one string, which formatPrometheus hands down to the helpers and returns. A
 * family's header has to be written right before its samples, as the format wants the lines of one
 * metric together. Label values are escaped once, either by the general sample helper or
 * beforehand by the code that merges equal labels and then writes its own lines. Families for
 * optional parts of the view are left out, not written as zero.
 */
#include <algorithm>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telemetry/utf8.hpp"
#include "tools/report/formats.hpp"
#include "tools/report/number_text.hpp"

namespace telemetry::log_report {
namespace {

// A label value as the exposition format has it: valid UTF-8 (each byte at which no valid
// sequence begins becomes U+FFFD) with backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text);
    // Validity is tested first, so the branches below look only at the start of a valid sequence.
    // For example, the bytes a, 0xFF, b come out as a, U+FFFD, b.
    if (!decoded.valid) {
      utf8::append(out, utf8::kReplacement);
    } else if (text.front() == '\\') {
      out += "\\\\";
    } else if (text.front() == '"') {
      out += "\\\"";
    } else if (text.front() == '\n') {
      out += "\\n";
    } else {
      out += text.substr(0, decoded.length);
    }
    // This is the loop's only progress, for invalid input too, so the decoded length has to be
    // above zero in either case.
    text.remove_prefix(decoded.length);
  }
}

// The help text goes out unescaped: callers must pass one without a backslash or line feed, which
// the format would want escaped there. Double quotes are fine in it.
void appendFamily(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

void appendSample(std::string& out, std::string_view name, std::string_view label,
                  std::string_view label_value, std::string_view value) {
  out += name;
  // An empty label gives a bare sample such as `name 12`, and label_value is then ignored;
  // otherwise the line reads `name{by="day"} 12`. Only the label's value is escaped, so its name
  // has to be valid as it stands.
  if (!label.empty()) {
    out += '{';
    out += label;
    out += "=\"";
    appendLabelValue(out, label_value);
    out += "\"}";
  }
  out += ' ';
  out += value;
  out += '\n';
}

void appendSample(std::string& out, std::string_view name, std::uint64_t value) {
  appendSample(out, name, {}, {}, std::to_string(value));
}

void appendSample(std::string& out, std::string_view name, const std::string& value) {
  appendSample(out, name, {}, {}, value);
}

// The samples of one family, one per label value: texts that differ only in bytes the label
// cannot carry (each becomes U+FFFD) share one sample with the sum of their reports, as a
// collector drops a family with two samples of one label. The row of the other texts goes into
// two families of its own.
void appendShares(std::string& out, std::string_view name, std::string_view help,
                  std::string_view label, std::string_view what,
                  const std::vector<TextShare>& shares) {
  // The vector keeps the order of the shares for the output, while the map finds the position in
  // it of a label value already seen.
  std::vector<std::pair<std::string, std::uint64_t>> samples;
  std::unordered_map<std::string, std::size_t> index;
  const TextShare* other = nullptr;
  for (const TextShare& share : shares) {
    if (share.other_texts > 0) {
      other = &share;
      continue;
    }
    std::string value;
    appendLabelValue(value, share.bytes);
    // Added after the escaping, so the mark goes out as it stands. It also keeps a shortened text
    // from merging with a whole text of the same bytes.
    if (share.cut) value += kCutMark;
    // The map copies the key, so the value can still be moved into the vector below. The size
    // passed is the position the new entry will get. Texts ending in 0xFE and 0xFF but otherwise
    // equal, with 3 and 2 reports, thus end as one sample of 5.
    const auto [at, added] = index.try_emplace(value, samples.size());
    if (added) samples.emplace_back(std::move(value), 0);
    samples[at->second].second += share.reports;
  }
  appendFamily(out, name, help);
  for (const auto& [value, reports] : samples) {
    // Written here and not through appendSample, which would escape the value a second time and
    // double its backslashes.
    out += std::string(name) + '{' + std::string(label) + "=\"" + value + "\"} " +
           std::to_string(reports) + '\n';
  }
  if (other == nullptr) return;
  // For "versions" this gives telemetry_report_other_versions, and with the suffix below
  // telemetry_report_other_versions_reports.
  const std::string others = "telemetry_report_other_" + std::string(what);
  appendFamily(out, others,
               "Distinct " + std::string(what) + " past the top ones, not shown" +
                   (other->at_least ? ": at least, as counted in bounded memory." : "."));
  appendSample(out, others, other->other_texts);
  appendFamily(out, others + "_reports", "Reports of the " + std::string(what) + " not shown.");
  appendSample(out, others + "_reports", other->reports);
}

// Seconds since the epoch of a time of the log, its local time taken in this machine's zone.
std::int64_t unixTimeOf(LogSeconds local) {
  // Split into days and seconds of the day because the fields of std::tm are ints: all the seconds
  // since 1970 in tm_sec would overflow from 2038 on.
  const LogSeconds day = dayOf(local);
  std::tm parts{};
  // The days since 1970 as a day of January 1970: mktime normalises them to the date.
  parts.tm_year = 70;
  parts.tm_mday = static_cast<int>(day + 1);
  // Hours and minutes stay zero and mktime carries the seconds into them: 3661 becomes 01:01:01.
  parts.tm_sec = static_cast<int>(local - day * 86400);
  // Negative lets mktime find out whether daylight saving time holds at that date; zero would read
  // summer times as standard time and shift them.
  parts.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&parts));
}

// The shares of the versions in the last period with reports: how much of the fleet is on the
// latest version, as of now.
void appendLastPeriod(std::string& out, const ReportView& view) {
  // Searched from the back, so empty periods at the end are passed over. This relies on the
  // periods being in time order.
  const auto last = std::find_if(view.periods.rbegin(), view.periods.rend(),
                                 [](const PeriodCount& period) { return period.reports > 0; });
  // Without such a period none of these families is written, and the shares below never divide by
  // zero.
  if (last == view.periods.rend()) return;
  const auto share = [&](std::uint64_t part) { return fractionText(shareOf(part, last->reports)); };
  const std::string by = view.period == Period::kDay ? "day" : "hour";
  appendFamily(out, "telemetry_report_period_reports",
               "Reports in the last period (day or hour) with reports.");
  appendSample(out, "telemetry_report_period_reports", "by", by, std::to_string(last->reports));
  if (view.outdated) {
    appendFamily(out, "telemetry_report_period_outdated_ratio",
                 "Share of the last period's reports whose version differs from the latest.");
    appendSample(out, "telemetry_report_period_outdated_ratio", "latest", view.outdated->latest,
                 share(last->outdated));
  }
  appendFamily(out, "telemetry_report_period_version_ratio",
               "Share of the last period's reports by the version they carry, for the latest "
               "and the most reported versions.");
  std::unordered_map<std::string, std::uint64_t> samples;  // as for the versions' family
  std::vector<std::string> order;
  // The period's version counts run parallel to the adoption list: entry i of one belongs to entry
  // i of the other.
  for (std::size_t i = 0; i < view.adoption.size(); ++i) {
    std::string value;
    appendLabelValue(value, view.adoption[i].bytes);
    const auto [at, added] = samples.try_emplace(value, 0);
    if (added) order.push_back(value);
    // Counts are summed before the division, so merged versions with 30 and 20 of 200 reports give
    // one share of 50/200, or 0.25.
    at->second += last->versions[i];
  }
  // The map has no order of its own, so the lines follow the order in which the adoption list
  // first names each value.
  for (const std::string& value : order) {
    out += "telemetry_report_period_version_ratio{version=\"" + value + "\"} " +
           share(samples[value]) + '\n';
  }
  appendFamily(out, "telemetry_report_period_other_versions_ratio",
               "Share of the last period's reports of the other versions.");
  appendSample(out, "telemetry_report_period_other_versions_ratio", share(last->other_versions));
}

}  // namespace

std::string formatPrometheus(const ReportView& view) {
  std::string out;
  appendFamily(out, "telemetry_report_reports", "Reports in the log: its \"Client\" records.");
  appendSample(out, "telemetry_report_reports", view.reports);
  appendFamily(out, "telemetry_report_connections",
               "Distinct iphash values in the reports: connections, not clients.");
  appendSample(out, "telemetry_report_connections", view.connections);
  appendShares(out, "telemetry_report_version_reports", "Reports by the version they carry.",
               "version", "versions", view.versions);
  appendShares(out, "telemetry_report_model_reports", "Reports by the model they carry.", "model",
               "models", view.models);
  if (view.outdated) {
    appendFamily(out, "telemetry_report_outdated_reports",
                 "Reports whose version differs from the latest version.");
    appendSample(out, "telemetry_report_outdated_reports", "latest", view.outdated->latest,
                 std::to_string(view.outdated->reports));
    appendFamily(out, "telemetry_report_outdated_ratio",
                 "Share of the reports whose version differs from the latest version.");
    // This share covers all reports of the view, unlike the period's ratio, which covers only the
    // last period with reports.
    appendSample(out, "telemetry_report_outdated_ratio", "latest", view.outdated->latest,
                 fractionText(view.outdated->share));
  }
  appendLastPeriod(out, view);
  // Absent when the error is zero, so a query on this metric has to allow for it missing.
  if (view.count_error > 0) {
    appendFamily(out, "telemetry_report_count_error",
                 "The most a version's or model's count may be over: counted in bounded memory.");
    appendSample(out, "telemetry_report_count_error", view.count_error);
  }
  if (view.connections_estimated) {
    appendFamily(out, "telemetry_report_connections_relative_error",
                 "Relative standard error of the connections, estimated in bounded memory.");
    // A fixed text that does not come from the view, so it has to be kept in step with the
    // estimator by hand.
    appendSample(out, "telemetry_report_connections_relative_error", {}, {}, "0.0081");
  }
  if (view.last_record) {
    appendFamily(out, "telemetry_report_last_record_timestamp_seconds",
                 "Time of the last record read, the log's local time read in this machine's "
                 "time zone.");
    appendSample(out, "telemetry_report_last_record_timestamp_seconds",
                 std::to_string(unixTimeOf(*view.last_record)));
  }
  if (!view.alerts.empty()) {
    appendFamily(out, "telemetry_report_alert",
                 "1 when the alert's threshold (--alert-outdated, --alert-silent) is passed.");
    // An alert that does not fire is still written, as 0, so its series goes on instead of
    // vanishing when the alert clears.
    for (const Alert& alert : view.alerts)
      appendSample(out, "telemetry_report_alert", "alert", alert.name, alert.fires ? "1" : "0");
  }
  appendFamily(out, "telemetry_report_lines",
               "Lines of the log read: reports, other lines, and malformed ones.");
  appendSample(out, "telemetry_report_lines", "kind", "report", std::to_string(view.reports));
  appendSample(out, "telemetry_report_lines", "kind", "other", std::to_string(view.other_lines));
  appendSample(out, "telemetry_report_lines", "kind", "malformed", std::to_string(view.malformed));
  // The scanner counts a client line the filter drops here and not among the reports. With a
  // filter set the sample is written even at zero.
  if (view.filtered) {
    appendSample(out, "telemetry_report_lines", "kind", "left_out", std::to_string(view.left_out));
  }
  return out;
}

}  // namespace telemetry::log_report
