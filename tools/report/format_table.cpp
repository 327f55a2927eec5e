/*
 * Lays the report out as plain text: totals, versions, models and periods, each block a Columns of
 * its own with its own widths, and a blank line between blocks. Rows are collected first and
 * written in one go, because the width of a column is known only once its last cell is.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/report/cell_text.hpp"
#include "tools/report/formats.hpp"

namespace telemetry::log_report {
namespace {

std::string percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * share);
  return text;
}

// Rows of cells written as aligned columns, two blanks apart; `alignment` holds 'l' or 'r' for
// each column.
class Columns {
 public:
  explicit Columns(std::string_view alignment) : alignment_(alignment) {}

  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  void appendTo(std::string& out) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
      // Rows may differ in length; a column that a longer row brings in starts at width 0.
      if (widths.size() < row.size()) widths.resize(row.size());
      for (std::size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
    for (const auto& row : rows_) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Measured in display width, not bytes, so that texts with wide or multibyte characters
        // line up. The width is the largest in its column, so the subtraction cannot go below
        // zero.
        const std::string padding(widths[i] - displayWidth(row[i]), ' ');
        if (i > 0) line += "  ";
        // In a right-aligned column 7 wide, "42" gets five blanks in front. A row with more cells
        // than `alignment` has letters makes at() throw.
        line += alignment_.at(i) == 'l' ? row[i] + padding : padding + row[i];
      }
      while (line.ends_with(' ')) line.pop_back();
      out += line;
      out += '\n';
    }
  }

 private:
  // A view, not a copy: the text must outlive the object, as the literals passed below do.
  std::string_view alignment_;
  std::vector<std::vector<std::string>> rows_;
};

void appendShares(std::string& out, std::string_view heading,
                  const std::vector<TextShare>& shares) {
  Columns columns("lrr");
  // The heading is a row like the others, so it counts towards the widths.
  columns.add({std::string(heading), "reports", "share"});
  for (const TextShare& share : shares) {
    columns.add({cutToWidth(share.shown), std::to_string(share.reports), percent(share.share)});
  }
  out += '\n';
  columns.appendTo(out);
}

}  // namespace

std::string formatTable(const ReportView& view) {
  std::string out;
  Columns totals("lrl");
  totals.add({"reports", std::to_string(view.reports)});
  totals.add({"connections", std::to_string(view.connections),
              "distinct iphash values: connections, not clients"});
  if (view.outdated) {
    totals.add({"outdated", std::to_string(view.outdated->reports),
                percent(view.outdated->share) + " against latest version " +
                    cutToWidth(view.outdated->latest_shown)});
  }
  totals.add({"lines", std::to_string(view.lines), linesNote(view)});
  // The empty cell in the middle keeps the note in the third column, under the other notes.
  if (const std::string estimates = estimatesNote(view); !estimates.empty())
    totals.add({"estimates", "", estimates});
  totals.appendTo(out);
  appendShares(out, "version", view.versions);
  appendShares(out, "model", view.models);
  const std::string period_name = view.period == Period::kDay ? "day" : "hour";
  Columns periods("lrl");
  periods.add({period_name, "reports"});
  for (const PeriodCount& period : view.periods) {
    // The third cell is added only where periods were empty, as in "3 days without reports".
    if (period.empty_periods == 0) {
      periods.add({period.label, std::to_string(period.reports)});
    } else {
      periods.add({period.label, std::to_string(period.reports),
                   std::to_string(period.empty_periods) + " " + period_name + "s without reports"});
    }
  }
  out += '\n';
  periods.appendTo(out);
  return out;
}

}  // namespace telemetry::log_report
