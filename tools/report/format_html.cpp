/*
 * Turns a report view into one HTML page that carries its own style and SVG charts, so it needs no
 * other resource to display. formatHtml appends the parts to a single string in page order, and
 * each chart or table helper closes the elements it opens. Version and model texts are first cut
 * to a width and then escaped, because a cut after escaping could split an entity such as &amp;.
 * The per-period parts pair view.adoption with each period's versions by index, so both must keep
 * the same order. The view is only read, and the string is the only state that the helpers share.
 */
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "tools/report/cell_text.hpp"
#include "tools/report/formats.hpp"
#include "tools/report/number_text.hpp"

namespace telemetry::log_report {
namespace {

// Text for HTML, in content and in quoted attribute values alike, SVG included.
void appendEscaped(std::string& out, std::string_view text) {
  // Each byte is looked at once, so the & of an entity just written is not escaped again. Bytes
  // outside these five pass unchanged, which keeps multi-byte UTF-8 sequences whole.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// For use inside a longer concatenation; where the text can go straight to the output,
// appendEscaped saves the temporary string.
std::string escaped(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

// A coordinate or length for SVG with one decimal, so 110 becomes 110.0 and 11.77 becomes 11.8.
// The buffer is ample for chart sizes, and snprintf would truncate a longer number rather than
// overrun it.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Goes into the style element as it stands. The class names tie it to the markup below: renaming
// one here or there silently drops its look. The first column keeps runs of spaces (white-space:
// pre), so texts that differ only in spacing remain distinguishable.
constexpr std::string_view kStyle = R"(
body { font-family: sans-serif; margin: 2em; color: #222; background: #fff; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { padding: 0.2em 0.8em; text-align: right; border-bottom: 1px solid #ddd; }
th:first-child, td:first-child { text-align: left; white-space: pre; max-width: 32em;
  overflow: hidden; text-overflow: ellipsis; }
.totals td:nth-child(3) { text-align: left; color: #555; }
svg { display: block; margin-bottom: 1em; }
svg text { font-size: 12px; fill: #222; }
.bar { fill: #4e79a7; }
.line { fill: none; stroke: #e15759; stroke-width: 2; }
.point { fill: #e15759; }
.axis { stroke: #888; }
svg text.inbar { font-size: 9px; }
.alert { background: #c0392b; color: #fff; padding: 0.5em 1em; font-weight: bold; }
)";

// The most versions with a bar of their own; the rest share one.
constexpr std::size_t kMaxBars = 20;
// Shared by all three charts; each takes its margins off this width. In the version bars the
// labels and the longest bar take 220 + 440 = 660, which leaves 100 for the count written after
// the bar.
constexpr int kChartWidth = 760;

// Draws one horizontal bar a version in the order given, scaled to the largest count. Rows past
// the first kMaxBars are summed into a last bar, so the chart's height stays bounded however many
// versions there are.
void appendVersionBars(std::string& out, const std::vector<TextShare>& versions) {
  struct Bar {
    std::string label;
    std::uint64_t reports;
  };
  // Labels are cut to 28 columns here and escaped only when written, since the cut has to count
  // visible characters.
  std::vector<Bar> bars;
  std::uint64_t rest = 0;
  std::uint64_t rest_texts = 0;  // a row of other versions stands for all of them
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i < kMaxBars) {
      bars.push_back({cutToWidth(versions[i].shown, 28), versions[i].reports});
    } else {
      rest += versions[i].reports;
      // A plain row has other_texts of 0 and counts as one version. With 23 rows, the last
      // standing for 7 others, the rows past 20 give 1 + 1 + 7, and the bar reads "9 other
      // versions".
      rest_texts += std::max<std::uint64_t>(versions[i].other_texts, 1);
    }
  }
  if (versions.size() > kMaxBars) {
    bars.push_back({std::to_string(rest_texts) + " other versions", rest});
  }
  // Starts at 1 so that the division below is defined with no rows or only zero counts. It is
  // taken after the bar of the rest is added, as that bar may be the longest.
  std::uint64_t most = 1;
  for (const Bar& bar : bars) most = std::max(most, bar.reports);
  constexpr int kRow = 24, kLabels = 220, kBarsWidth = 440;
  // At least one row high, so that an empty list still gives an SVG with a positive height.
  const int height = std::max<int>(1, static_cast<int>(bars.size())) * kRow;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kChartWidth) +
         "\" height=\"" + std::to_string(height) +
         "\" role=\"img\" aria-label=\"Reports by version\">\n";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const int y = static_cast<int>(i) * kRow;
    // With a largest count of 200, a version with 50 reports gets 440 * 50 / 200 = 110, and its
    // count is written at x = 220 + 110 + 6 = 336. The drawn width is at least 1, so a tiny count
    // stays visible, while the count's position uses the unrounded width.
    const double width = static_cast<double>(kBarsWidth) * static_cast<double>(bars[i].reports) /
                         static_cast<double>(most);
    out += "<text x=\"0\" y=\"" + std::to_string(y + 16) + "\">";
    appendEscaped(out, bars[i].label);
    out += "</text><rect class=\"bar\" x=\"" + std::to_string(kLabels) + "\" y=\"" +
           std::to_string(y + 3) + "\" width=\"" + number(std::max(width, 1.0)) + "\" height=\"" +
           std::to_string(kRow - 6) + "\"/><text x=\"" + number(kLabels + width + 6) + "\" y=\"" +
           std::to_string(y + 16) + "\">" + std::to_string(bars[i].reports) + "</text>\n";
  }
  out += "</svg>\n";
}

// Draws the reports of each period as a line over two axes, labelled with the largest count, zero,
// and the first and last period. An empty list leaves just the axes and their numbers.
void appendPeriodLine(std::string& out, const std::vector<PeriodCount>& periods) {
  constexpr int kHeight = 260, kLeft = 60, kRight = 20, kTop = 20, kBottom = 40;
  // Leaves a plot of 680 by 200 inside the margins: x runs from 60 to 740 and y from 20 to 220.
  constexpr int kPlotWidth = kChartWidth - kLeft - kRight, kPlotHeight = kHeight - kTop - kBottom;
  std::uint64_t most = 1;
  for (const PeriodCount& period : periods) most = std::max(most, period.reports);
  // Points are spaced evenly by their place in the list, not by time: three periods stand at 60,
  // 400 and 740. A lone period goes in the middle, which also avoids dividing by a size minus one
  // of zero.
  const auto x = [&](std::size_t i) {
    return periods.size() <= 1 ? kLeft + kPlotWidth / 2.0
                               : kLeft + kPlotWidth * static_cast<double>(i) /
                                             static_cast<double>(periods.size() - 1);
  };
  // SVG's y grows downwards, so the fraction is taken from 1. With a largest count of 80, a period
  // of 80 lies at y = 20, one of 20 at 170 and one of 0 at 220, on the axis.
  const auto y = [&](std::uint64_t reports) {
    return kTop + kPlotHeight * (1.0 - static_cast<double>(reports) / static_cast<double>(most));
  };
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kChartWidth) +
         "\" height=\"" + std::to_string(kHeight) +
         "\" role=\"img\" aria-label=\"Reports over time\">\n";
  const std::string bottom = std::to_string(kTop + kPlotHeight);
  out += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + bottom + "\" x2=\"" +
         std::to_string(kLeft + kPlotWidth) + "\" y2=\"" + bottom + "\"/>\n";
  out += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop) +
         "\" x2=\"" + std::to_string(kLeft) + "\" y2=\"" + bottom + "\"/>\n";
  out += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(kTop + 4) +
         "\" text-anchor=\"end\">" + std::to_string(most) + "</text>\n";
  out += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + bottom +
         "\" text-anchor=\"end\">0</text>\n";
  if (!periods.empty()) {
    out += "<polyline class=\"line\" points=\"";
    for (std::size_t i = 0; i < periods.size(); ++i) {
      if (i > 0) out += ' ';
      out += number(x(i)) + "," + number(y(periods[i].reports));
    }
    out += "\"/>\n";
    // Past 100 periods the dots are left out, as they would run together; at 100 they are about 7
    // apart and 6 wide.
    for (std::size_t i = 0; i < periods.size() && periods.size() <= 100; ++i) {
      out += "<circle class=\"point\" cx=\"" + number(x(i)) + "\" cy=\"" +
             number(y(periods[i].reports)) + "\" r=\"3\"/>\n";
    }
    const std::string labels_y = std::to_string(kHeight - 12);
    out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + labels_y + "\">" +
           escaped(periods.front().label) + "</text>\n";
    // With one period the first and last label are the same, so it is written once.
    if (periods.size() > 1) {
      out += "<text x=\"" + std::to_string(kLeft + kPlotWidth) + "\" y=\"" + labels_y +
             "\" text-anchor=\"end\">" + escaped(periods.back().label) + "</text>\n";
    }
  }
  out += "</svg>\n";
}

// The colours of the versions' shares, the latest version's first, each with the colour of
// the share written on it; the other versions grey.
struct Colour {
  // fill paints the bar and the legend's square; ink is for the percentage on the bar, light or
  // dark to contrast with the fill.
  std::string_view fill;
  std::string_view ink;
};
constexpr Colour kVersionColours[] = {{"#1f5fa8", "#fff"}, {"#f28e2b", "#111"}, {"#59a14f", "#fff"},
                                      {"#edc948", "#111"}, {"#b07aa1", "#fff"}, {"#76b7b2", "#111"},
                                      {"#9c755f", "#fff"}, {"#ff9da7", "#111"}};
constexpr Colour kOtherColour = {"#bab0ac", "#111"};
// The most periods the stacked chart shows: the last ones.
constexpr std::size_t kMaxStackedPeriods = 60;

// Colours repeat after the eighth version: column 8 has the colour of column 0. Legend and bars
// both call this with the index in view.adoption, which keeps them matched.
const Colour& colourOf(std::size_t column) {
  return kVersionColours[column % std::size(kVersionColours)];
}

// The shares of the versions in each of the last periods as stacked bars of one height, the
// latest version's at the bottom, each share written in its bar where it fits; a legend above.
void appendStackedShares(std::string& out, const ReportView& view) {
  // With 75 periods this is 15, and the last 60 are shown. Periods below are read as first + i.
  const std::size_t first =
      view.periods.size() > kMaxStackedPeriods ? view.periods.size() - kMaxStackedPeriods : 0;
  const std::size_t shown = view.periods.size() - first;
  constexpr int kLegendRow = 20, kLegendGap = 12, kLeft = 44, kRight = 10, kPlotHeight = 300,
                kBottom = 24;
  // Looks only at the periods shown, so the legend has no grey entry for other versions that occur
  // only in earlier ones.
  const bool other =
      std::any_of(view.periods.begin() + static_cast<std::ptrdiff_t>(first), view.periods.end(),
                  [](const PeriodCount& p) { return p.other_versions > 0; });
  const std::size_t legend_items = view.adoption.size() + (other ? 1 : 0);
  // Rounds up to rows of four entries: 5 entries give (5 + 3) / 4 = 2 rows, so the legend takes 2
  // * 20 + 12 = 52 and the whole chart 52 + 300 + 24 = 376.
  const int legend = static_cast<int>((legend_items + 3) / 4) * kLegendRow + kLegendGap;
  const int height = legend + kPlotHeight + kBottom;
  constexpr int kPlotWidth = kChartWidth - kLeft - kRight;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kChartWidth) +
         "\" height=\"" + std::to_string(height) +
         "\" role=\"img\" aria-label=\"Shares of the versions by period\">\n";
  for (std::size_t i = 0; i < legend_items; ++i) {
    const int x = static_cast<int>(i % 4) * (kChartWidth / 4);
    const int y = static_cast<int>(i / 4) * kLegendRow;
    // The index just past the adopted versions exists only when `other` is set, and it must be
    // tested before view.adoption[i] is read.
    const bool rest = i == view.adoption.size();
    out +=
        "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y + 3) +
        "\" width=\"12\" height=\"12\" fill=\"" +
        std::string(rest ? kOtherColour.fill : colourOf(i).fill) + "\"/><text x=\"" +
        std::to_string(x + 16) + "\" y=\"" + std::to_string(y + 14) + "\">" +
        (rest ? std::string("other versions") : escaped(cutToWidth(view.adoption[i].shown, 22))) +
        "</text>\n";
  }
  const int top = legend;
  for (const int percent_mark : {0, 50, 100}) {
    const int y = top + kPlotHeight - kPlotHeight * percent_mark / 100;
    out += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(y + 4) +
           "\" text-anchor=\"end\">" + std::to_string(percent_mark) + "%</text>\n";
  }
  // The guard avoids a division by zero when there are no periods. The plot is 706 wide, so 60
  // periods give slots of about 11.8 and bars of about 10; the rest of a slot is the gap.
  const double slot =
      shown == 0 ? 0.0 : static_cast<double>(kPlotWidth) / static_cast<double>(shown);
  const double bar = std::max(1.0, slot * 0.85);
  for (std::size_t i = 0; i < shown; ++i) {
    const PeriodCount& period = view.periods[first + i];
    // The slot stays blank, so later periods keep their places and no share of zero reports is
    // computed.
    if (period.reports == 0) continue;
    const double x = kLeft + slot * static_cast<double>(i);
    double y = top + kPlotHeight;
    // Stacks one piece on those before it: y starts at the base and moves up by each piece's
    // height, so the order of the calls is the order from bottom to top. From a base of 352, a
    // share of 0.25 is 75 high and leaves y at 277, where the next piece ends.
    const auto segment = [&](std::uint64_t reports, const Colour& colour) {
      if (reports == 0) return;
      const double share = shareOf(reports, period.reports);
      const double h = kPlotHeight * share;
      y -= h;
      out += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(bar) +
             "\" height=\"" + number(h) + "\" fill=\"" + std::string(colour.fill) + "\"/>\n";
      // The text needs a piece 12 high, which is a share of 4%, and a bar 17 wide, which 35
      // periods still give and 36 do not. Percentages are rounded one by one, so those of a bar
      // need not add up to 100.
      if (h >= 12 && bar >= 17) {
        out += "<text class=\"inbar\" style=\"fill: " + std::string(colour.ink) + "\" x=\"" +
               number(x + bar / 2) + "\" y=\"" + number(y + h / 2 + 4) +
               "\" text-anchor=\"middle\">" + std::to_string(static_cast<int>(share * 100 + 0.5)) +
               "%</text>\n";
      }
    };
    for (std::size_t column = 0; column < view.adoption.size(); ++column)
      segment(period.versions[column], colourOf(column));
    segment(period.other_versions, kOtherColour);
  }
  if (shown > 0) {
    const std::string labels_y = std::to_string(height - 6);
    out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + labels_y + "\">" +
           escaped(view.periods[first].label) + "</text>\n";
    if (shown > 1) {
      out += "<text x=\"" + std::to_string(kLeft + kPlotWidth) + "\" y=\"" + labels_y +
             "\" text-anchor=\"end\">" + escaped(view.periods.back().label) + "</text>\n";
    }
  }
  out += "</svg>\n";
}

// Each period's reports, outdated share and the share of each version in it, as a table.
void appendPeriodTable(std::string& out, const ReportView& view) {
  // The optional columns are decided once, before the header, and the same tests are repeated in
  // each row; a change to one has to be made in both or the cells shift. Unlike the stacked chart,
  // the table covers all periods.
  const std::string_view period_name = view.period == Period::kDay ? "day" : "hour";
  const bool other = std::any_of(view.periods.begin(), view.periods.end(),
                                 [](const PeriodCount& p) { return p.other_versions > 0; });
  out += "<table class=\"periods\">\n<tr><th>";
  out += period_name;
  out += "</th><th>reports</th>";
  if (view.outdated) out += "<th>outdated</th>";
  for (const TextShare& version : view.adoption)
    out += "<th>" + escaped(cutToWidth(version.shown, 16)) + "</th>";
  if (other) out += "<th>other</th>";
  out += "</tr>\n";
  for (const PeriodCount& period : view.periods) {
    // An empty cell for a period without reports tells it apart from one where the version had 0%
    // of some, and avoids a division by zero.
    const auto share = [&](std::uint64_t part) {
      return period.reports == 0 ? std::string() : percentText(shareOf(part, period.reports));
    };
    out += "<tr><td>" + escaped(period.label) + "</td><td>" + std::to_string(period.reports);
    // An entry can stand for a run of empty periods: with empty_periods of 3 and days, the cell
    // adds "(3 days without reports)".
    if (period.empty_periods > 0) {
      out += " (" + std::to_string(period.empty_periods) + " " + std::string(period_name) +
             "s without reports)";
    }
    out += "</td>";
    if (view.outdated) out += "<td>" + share(period.outdated) + "</td>";
    for (std::size_t i = 0; i < view.adoption.size(); ++i)
      out += "<td>" + share(period.versions[i]) + "</td>";
    if (other) out += "<td>" + share(period.other_versions) + "</td>";
    out += "</tr>\n";
  }
  out += "</table>\n";
}

// The rows of `shares`, and beside them those of the same texts in the range before, if any.
void appendShareTable(std::string& out, std::string_view heading,
                      const std::vector<TextShare>& shares, const ReportView* earlier,
                      bool versions) {
  out += "<table>\n<tr><th>";
  out += heading;
  out += "</th><th>reports</th><th>share</th>";
  if (earlier != nullptr) out += "<th>earlier</th><th>share</th>";
  out += "</tr>\n";
  // `versions` picks the list to compare with, and must agree with the list passed as `shares`.
  // Without an earlier range the pointer stays null and the rows have three cells instead of five.
  const std::vector<TextShare>* earlier_shares = earlier == nullptr ? nullptr
                                                 : versions         ? &earlier->versions
                                                                    : &earlier->models;
  const std::vector<SideBySide> rows = sideBySide(
      shares, earlier_shares, earlier ? earlier->reports : 0, versions ? "versions" : "models");
  for (const SideBySide& side : rows) {
    out += "<tr><td>" + escaped(cutToWidth(side.now.shown)) + "</td><td>" +
           std::to_string(side.now.reports) + "</td><td>" + percentText(side.now.share) + "</td>";
    if (earlier != nullptr) {
      // The earlier share is of the earlier range's own total, not of this one's, and is left
      // blank when that total is zero.
      out += "<td>" + std::to_string(side.earlier) + "</td><td>" +
             (earlier->reports == 0 ? std::string()
                                    : percentText(shareOf(side.earlier, earlier->reports))) +
             "</td>";
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
}

// totalsRows decides which totals there are and how they read. The table's class sets the third
// cell, the note, left-aligned and grey.
void appendTotals(std::string& out, const ReportView& view) {
  out += "<table class=\"totals\">\n";
  for (const TotalsRow& row : totalsRows(view)) {
    out += "<tr><td>" + row.name + "</td><td>" + row.value + "</td><td>" + escaped(row.note) +
           "</td></tr>\n";
  }
  out += "</table>\n";
}

// Writes nothing, not even a heading, when no malformed line is listed.
void appendMalformed(std::string& out, const ReportView& view) {
  if (view.malformed_lines.empty()) return;
  out +=
      "<h2>Malformed lines</h2>\n<table>\n<tr><th>input</th><th>line</th><th>problem</th></tr>\n";
  for (const ListedMalformed& line : view.malformed_lines) {
    out += "<tr><td>" + escaped(line.input) + "</td><td>" + std::to_string(line.line) +
           "</td><td>" + escaped(line.problem) + "</td></tr>\n";
  }
  out += "</table>\n";
  // The list may hold fewer lines than were counted: 25 counted and 10 listed give "and 15 more".
  // The comparison comes first because the subtraction is unsigned and would wrap.
  if (view.malformed > view.malformed_lines.size()) {
    out += "<p>and " + std::to_string(view.malformed - view.malformed_lines.size()) + " more</p>\n";
  }
}

}  // namespace

// Builds the page from top to bottom. Optional parts of the view leave no trace when unset: no
// refresh tag, no "as of" line, no earlier columns.
std::string formatHtml(const ReportView& view) {
  const std::string_view period = view.period == Period::kDay ? "day" : "hour";
  // The refresh tag makes a browser reload the page every refresh_seconds; the same number appears
  // in the "as of" line below.
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n" +
                    (view.refresh_seconds ? "<meta http-equiv=\"refresh\" content=\"" +
                                                std::to_string(*view.refresh_seconds) + "\">\n"
                                          : std::string()) +
                    "<title>Telemetry report</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>Telemetry report</h1>\n";
  if (view.written_at) {
    out += "<p class=\"asof\">as of " + logTimeOf(*view.written_at) +
           (view.refresh_seconds ? ", written every " + std::to_string(*view.refresh_seconds) + " s"
                                 : std::string()) +
           "</p>\n";
  }
  // Alerts that do not fire are left out here, so a quiet page starts with the totals.
  for (const Alert& alert : view.alerts) {
    if (alert.fires)
      out += "<p class=\"alert\">Alert, " + escaped(alert.name + ": " + alert.text) + "</p>\n";
  }
  appendTotals(out, view);
  out += "<h2>Versions by ";
  out += period;
  out += "</h2>\n";
  appendStackedShares(out, view);
  out += "<h2>Versions</h2>\n";
  appendVersionBars(out, view.versions);
  appendShareTable(out, "version", view.versions, view.earlier.get(), true);
  out += "<h2>Models</h2>\n";
  appendShareTable(out, "model", view.models, view.earlier.get(), false);
  out += "<h2>Reports by ";
  out += period;
  out += "</h2>\n";
  appendPeriodLine(out, view.periods);
  appendPeriodTable(out, view);
  appendMalformed(out, view);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace telemetry::log_report
