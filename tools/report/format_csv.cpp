#include <string_view>

#include "tools/report/formats.hpp"
#include "tools/report/number_text.hpp"

namespace telemetry::log_report {
namespace {

// Whether a spreadsheet would take a cell that begins with this byte for a formula.
bool startsFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// A field as RFC 4180 has it: its bytes, quoted with inner quotes doubled when it holds a comma,
// a quote or a line break. The texts come from clients, so one that a spreadsheet would
// evaluate as a formula gets a leading ' that makes it plain text.
void appendField(std::string& out, std::string_view field) {
  const std::string_view guard = startsFormula(field) ? "'" : "";
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += guard;
    out += field;
    return;
  }
  out += '"';
  out += guard;
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A row; `period` gives the start and end of a period's rows.
void appendRow(std::string& out, std::string_view section, std::string_view value,
               std::uint64_t reports, std::string_view share = {},
               const PeriodCount* period = nullptr) {
  appendField(out, section);
  out += ',';
  appendField(out, value);
  out += ',';
  out += std::to_string(reports);
  out += ',';
  out += share;
  out += ',';
  if (period != nullptr) out += isoTimeOf(period->start) + ',' + isoTimeOf(period->end);
  if (period == nullptr) out += ',';
  out += "\r\n";
}

std::string periodShare(std::uint64_t part, const PeriodCount& period) {
  return period.reports == 0 ? std::string() : fractionText(shareOf(part, period.reports));
}

// Each period's reports, then its outdated reports and those of each version in it (those
// with reports), and of the other versions.
void appendPeriods(std::string& out, const ReportView& view) {
  const std::string period_name = view.period == Period::kDay ? "day" : "hour";
  const std::string by = " by " + period_name;
  for (const PeriodCount& period : view.periods) {
    appendRow(out, period_name, period.label, period.reports, {}, &period);
    if (period.reports == 0) continue;
    if (view.outdated) {
      appendRow(out, "outdated" + by, view.outdated->latest, period.outdated,
                periodShare(period.outdated, period), &period);
    }
    for (std::size_t i = 0; i < view.adoption.size(); ++i) {
      if (period.versions[i] == 0) continue;
      appendRow(out, "version" + by, view.adoption[i].bytes, period.versions[i],
                periodShare(period.versions[i], period), &period);
    }
    if (period.other_versions > 0) {
      appendRow(out, "other versions" + by, "", period.other_versions,
                periodShare(period.other_versions, period), &period);
    }
  }
}

// The row of the texts past the top ones has a section of its own and their number as value.
void appendShares(std::string& out, std::string_view section, std::string_view other_section,
                  const std::vector<TextShare>& shares) {
  for (const TextShare& share : shares) {
    if (share.other_texts > 0) {
      appendRow(out, other_section,
                (share.at_least ? "at least " : "") + std::to_string(share.other_texts),
                share.reports, fractionText(share.share));
    } else {
      appendRow(out, section, share.cut ? share.bytes + std::string(kCutMark) : share.bytes,
                share.reports, fractionText(share.share));
    }
  }
}

}  // namespace

std::string formatCsv(const ReportView& view) {
  std::string out = "section,value,reports,share,start,end\r\n";
  appendRow(out, "reports", "", view.reports);
  appendRow(out, "connections", "", view.connections);
  if (view.outdated) {
    appendRow(out, "outdated", view.outdated->latest, view.outdated->reports,
              fractionText(view.outdated->share));
  }
  appendRow(out, "lines", "", view.lines);
  appendRow(out, "other lines", "", view.other_lines);
  appendRow(out, "malformed lines", "", view.malformed);
  if (view.filtered) appendRow(out, "left out reports", "", view.left_out);
  if (view.last_record) out += "last record," + isoTimeOf(*view.last_record) + ",,,,\r\n";
  if (view.range_start || view.range_end) {
    out += "range,,,," + (view.range_start ? isoTimeOf(*view.range_start) : std::string()) + ',' +
           (view.range_end ? isoTimeOf(*view.range_end) : std::string()) + "\r\n";
  }
  for (const Alert& alert : view.alerts) appendRow(out, "alert", alert.name, alert.fires ? 1 : 0);
  appendShares(out, "version", "other versions", view.versions);
  appendShares(out, "model", "other models", view.models);
  if (const ReportView* earlier = view.earlier.get()) {
    out += "earlier reports,," + std::to_string(earlier->reports) + ",," +
           (earlier->range_start ? isoTimeOf(*earlier->range_start) : "") + ',' +
           (earlier->range_end ? isoTimeOf(*earlier->range_end) : "") + "\r\n";
    appendRow(out, "earlier connections", "", earlier->connections);
    if (earlier->outdated) {
      appendRow(out, "earlier outdated", earlier->outdated->latest, earlier->outdated->reports,
                fractionText(earlier->outdated->share));
    }
    appendShares(out, "earlier version", "earlier other versions", earlier->versions);
    appendShares(out, "earlier model", "earlier other models", earlier->models);
  }
  appendPeriods(out, view);
  return out;
}

}  // namespace telemetry::log_report
