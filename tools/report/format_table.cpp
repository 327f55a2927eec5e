#include <algorithm>
#include <string_view>
#include <vector>

#include "tools/report/cell_text.hpp"
#include "tools/report/formats.hpp"
#include "tools/report/number_text.hpp"

namespace telemetry::log_report {
namespace {

// The most columns a version takes as the heading of its shares by period.
constexpr std::size_t kMaxHeadingWidth = 16;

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

// The rows of `shares`, and beside them those of the same texts in the range before, if any.
void appendShares(std::string& out, std::string_view heading, const std::vector<TextShare>& shares,
                  const std::vector<TextShare>* earlier, std::uint64_t earlier_total) {
  Columns columns(earlier != nullptr ? "lrrrr" : "lrr");
  std::vector<std::string> titles = {std::string(heading), "reports", "share"};
  if (earlier != nullptr) titles.insert(titles.end(), {"earlier", "share"});
  columns.add(std::move(titles));
  const std::vector<SideBySide> rows =
      sideBySide(shares, earlier, earlier_total, heading == "version" ? "versions" : "models");
  for (const SideBySide& side : rows) {
    const TextShare& share = side.now;
    std::vector<std::string> row = {cutToWidth(share.shown), std::to_string(share.reports),
                                    percentText(share.share)};
    if (earlier != nullptr) {
      row.push_back(std::to_string(side.earlier));
      row.push_back(earlier_total == 0 ? "" : percentText(shareOf(side.earlier, earlier_total)));
    }
    columns.add(std::move(row));
  }
  out += '\n';
  columns.appendTo(out);
}

// Whether any period holds reports of versions without a column of their own.
bool hasOtherVersions(const ReportView& view) {
  return std::any_of(view.periods.begin(), view.periods.end(),
                     [](const PeriodCount& period) { return period.other_versions > 0; });
}

// A period's share of reports, or nothing for a period without reports.
std::string periodShare(std::uint64_t part, const PeriodCount& period) {
  if (period.reports == 0) return "";
  return percentText(shareOf(part, period.reports));
}

// The reports of each period, with the outdated share and the share of each version of the
// adoption in it.
void appendPeriods(std::string& out, const ReportView& view) {
  const std::string period_name = view.period == Period::kDay ? "day" : "hour";
  const bool other = hasOtherVersions(view);
  std::string alignment = "lr";
  std::vector<std::string> heading = {period_name, "reports"};
  if (view.outdated) {
    alignment += 'r';
    heading.push_back("outdated");
  }
  for (const TextShare& version : view.adoption) {
    alignment += 'r';
    heading.push_back(cutToWidth(version.shown, kMaxHeadingWidth));
  }
  if (other) {
    alignment += 'r';
    heading.push_back("other");
  }
  alignment += 'l';
  Columns periods(alignment);
  periods.add(std::move(heading));
  for (const PeriodCount& period : view.periods) {
    std::vector<std::string> row = {period.label, std::to_string(period.reports)};
    if (view.outdated) row.push_back(periodShare(period.outdated, period));
    for (std::size_t i = 0; i < view.adoption.size(); ++i)
      row.push_back(periodShare(period.versions[i], period));
    if (other) row.push_back(periodShare(period.other_versions, period));
    if (period.empty_periods > 0)
      row.push_back(std::to_string(period.empty_periods) + " " + period_name + "s without reports");
    periods.add(std::move(row));
  }
  out += '\n';
  periods.appendTo(out);
}

}  // namespace

std::string formatTable(const ReportView& view) {
  std::string out;
  const ReportView* earlier = view.earlier.get();
  Columns totals("lrl");
  for (TotalsRow& row : totalsRows(view)) {
    totals.add({std::move(row.name), std::move(row.value), std::move(row.note)});
  }
  totals.appendTo(out);
  const std::uint64_t earlier_total = earlier != nullptr ? earlier->reports : 0;
  appendShares(out, "version", view.versions, earlier ? &earlier->versions : nullptr,
               earlier_total);
  appendShares(out, "model", view.models, earlier ? &earlier->models : nullptr, earlier_total);
  appendPeriods(out, view);
  return out;
}

}  // namespace telemetry::log_report
