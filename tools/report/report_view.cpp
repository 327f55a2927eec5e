/*
 * Turns the counts of one Summary into the rows and texts a report shows. makeView picks the exact
 * or the bounded form of each table, ranks versions and models, chooses the versions that get a
 * column per period, and then lays the counts out by day or hour, with gaps filled in. sideBySide
 * sets two such rankings against each other, and totalsRows puts the headline figures into words.
 * Counts in bounded form may be over, so subtractions from a total are held at zero: the numbers
 * are unsigned and would wrap.
 */
#include "tools/report/report_view.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <unordered_map>

#include "telemetry/log.hpp"
#include "tools/report/cell_text.hpp"
#include "tools/report/number_text.hpp"

namespace telemetry::log_report {
namespace {

// `text` as the log writes it, except that a text the log leaves bare though it holds the
// delete byte, which shows as nothing, is shown quoted, the byte escaped as the log escapes it
// within quotes (\x7f): quoted for a blank put after it, which the quotes then keep as is.
std::string logForm(std::string_view text) {
  std::string out;
  appendLogText(out, text);
  if (text.find('\x7f') == std::string_view::npos || out.starts_with('"')) return out;
  out.clear();
  appendLogText(out, std::string(text) + ' ');
  // The text now ends with the blank and the closing quote, so the blank is the last character but
  // one.
  out.erase(out.size() - 2, 1);
  return out;
}

// The counts of one table as a Summary holds them: exact, or in bounded form.
std::vector<TextCount> countsOf(const TextCounts& exact, const TopCounts* bounded) {
  std::vector<TextCount> texts;
  if (bounded != nullptr) {
    texts.reserve(bounded->entries().size());
    for (const TopCounts::Entry& entry : bounded->entries())
      texts.push_back({entry.text, entry.count, entry.cut});
    return texts;
  }
  texts.reserve(exact.size());
  for (const TextCounts::Entry& entry : exact.entries())
    texts.push_back({entry.text(), entry.count});
  return texts;
}

// What a run in bounded memory estimates, in words: empty when every count is exact.
std::string estimatesNote(const ReportView& view) {
  std::string note;
  if (view.count_error > 0) {
    note += "counts of versions and models may be over by up to " +
            std::to_string(view.count_error) + " (kept in bounded memory)";
  }
  if (view.connections_estimated) {
    note += std::string(note.empty() ? "" : "; ") +
            "connections estimated, relative standard error 0.81%";
  }
  return note;
}

// What the lines besides the reports were: "3 other, 5 malformed", and ", 7 reports left out"
// when a filter chose the reports.
std::string linesNote(const ReportView& view) {
  std::string note =
      std::to_string(view.other_lines) + " other, " + std::to_string(view.malformed) + " malformed";
  if (view.filtered) note += ", " + std::to_string(view.left_out) + " reports left out";
  return note;
}

// The reports of each text of `shares` (a view's versions or models), by its bytes.
using ReportsByText = std::unordered_map<std::string_view, std::uint64_t>;

ReportsByText reportsByText(const std::vector<TextShare>& shares) {
  ReportsByText reports;
  for (const TextShare& share : shares) {
    // The row that gathers other texts has no text of its own and is left out. The keys are views
    // into `shares`, which must outlive the map.
    if (share.other_texts == 0) reports.emplace(share.bytes, share.reports);
  }
  return reports;
}

}  // namespace

std::vector<TextShare> sharesOf(std::vector<TextCount> counts, std::uint64_t total, std::size_t top,
                                std::string_view what, bool bounded) {
  // Equal counts are ordered by text, so that the same counts give the same rows each time.
  const auto before = [](const TextCount& a, const TextCount& b) {
    return a.reports != b.reports ? a.reports > b.reports : a.text < b.text;
  };
  // Only the rows shown are made: a log may hold millions of texts.
  const std::size_t shown = top == 0 ? counts.size() : std::min(top, counts.size());
  std::partial_sort(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(shown),
                    counts.end(), before);
  std::vector<TextShare> shares;
  shares.reserve(shown + 1);
  std::uint64_t shown_reports = 0;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [text, count, cut] = counts[i];
    TextShare share{std::string(text), logForm(text), count, shareOf(count, total)};
    share.cut = cut;
    if (cut) share.shown += kCutMark;
    shares.push_back(std::move(share));
    shown_reports += count;
  }
  if (shown < counts.size()) {
    TextShare other;
    other.other_texts = counts.size() - shown;
    // Counts in bounded form may be over, and are then over in the shown rows.
    other.reports = total - std::min(total, shown_reports);
    // With 100 reports in all and 70 in the rows shown, the others get 30 and a share of 0.3.
    other.share = shareOf(other.reports, total);
    // counts.size() knows only the texts the table holds, so in bounded form the number of other
    // texts is a lower bound.
    other.at_least = bounded;
    other.shown = std::string(bounded ? "(at least " : "(") + std::to_string(other.other_texts) +
                  " other " + std::string(what) + ")";
    shares.push_back(std::move(other));
  }
  return shares;
}

namespace {

// Periods as days since 1970/01/01, times 24 for hours, so that empty ones can be filled in.
using PeriodIndex = std::int64_t;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil.
CivilDate civilFromDays(PeriodIndex days) {
  // 719468 days lie between 0000/03/01 and 1970/01/01, so day 0 of an era is a 1st of March and
  // the leap day comes last in its year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  // Takes the leap days out before dividing by 365: 1970/01/01 has day_of_era 135080, and (135080
  // - 92 + 3 - 0) / 365 = 369, which in era 4 is the year 1969 counted from March.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // mp is the month counted from March: day_of_year 306 gives (1530 + 2) / 153 = 10, which is
  // January.
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so they get one more:
  // 1969 becomes 1970 for 1970/01/01.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

PeriodIndex indexOf(HourKey hour, Period period) {
  // The key holds its date in decimal digits: 2024050113 splits into 2024, 05, 01 and hour 13.
  const PeriodIndex day = daysFromCivil(static_cast<std::int64_t>(hour / 1000000),
                                        static_cast<unsigned>(hour / 10000 % 100),
                                        static_cast<unsigned>(hour / 100 % 100));
  return period == Period::kDay ? day : day * 24 + static_cast<PeriodIndex>(hour % 100);
}

std::string labelOf(PeriodIndex index, Period period) {
  // Rounded down for hours before 1970 too: index -1 gives (-1 - 23) / 24 = -1, and -1 + 24 leaves
  // hour 23, so the label is 1969/12/31 23:00.
  const PeriodIndex day =
      period == Period::kDay ? index : (index >= 0 ? index / 24 : (index - 23) / 24);
  const CivilDate date = civilFromDays(day);
  char label[48];
  if (period == Period::kDay) {
    std::snprintf(label, sizeof label, "%04lld/%02u/%02u", static_cast<long long>(date.year),
                  date.month, date.day);
  } else {
    std::snprintf(label, sizeof label, "%04lld/%02u/%02u %02d:00",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<int>(index - day * 24));
  }
  return label;
}

LogSeconds startOf(PeriodIndex index, Period period) {
  return index * (period == Period::kDay ? 86400 : 3600);
}

// A row without reports, with a count of none for each of `versions` versions.
PeriodCount emptyRow(PeriodIndex first, PeriodIndex last, Period period, std::size_t versions) {
  PeriodCount row;
  row.versions.assign(versions, 0);
  row.label = labelOf(first, period);
  // `first` and `last` are both part of the row, so its end is the start of `last + 1`. Days 11 to
  // 13 make one row with two labels joined and empty_periods 3; a single period keeps its own
  // label and leaves empty_periods as it is.
  if (last > first) {
    row.label += " to " + labelOf(last, period);
    row.empty_periods = static_cast<std::uint64_t>(last - first + 1);
  }
  row.start = startOf(first, period);
  row.end = startOf(last + 1, period);
  return row;
}

// The empty periods after `index` and before `next`: one by one, or one row for a long run.
void appendEmptyRun(std::vector<PeriodCount>& periods, PeriodIndex index, PeriodIndex next,
                    Period period, std::size_t versions) {
  // Neighbouring periods give 0 and add nothing; 10 and 14 give 3, the periods 11 to 13. `next`
  // must be greater than `index`, or the unsigned count wraps.
  const auto empty = static_cast<std::uint64_t>(next - index - 1);
  if (empty > kMaxEmptyRun) {
    periods.push_back(emptyRow(index + 1, next - 1, period, versions));
    return;
  }
  for (PeriodIndex i = index + 1; i < next; ++i) {
    periods.push_back(emptyRow(i, i, period, versions));
  }
}

// The periods from the first with reports to the last, with the reports of each version of
// `adoption` in them and of `latest`.
std::vector<PeriodCount> periodsOf(const Summary& summary, Period period,
                                   const std::vector<TextShare>& adoption,
                                   const std::optional<std::string>& latest) {
  std::map<PeriodIndex, PeriodCount> counted;
  // Hands out the row of an hour's period, made at its first use; with days, the 24 hours of one
  // day fall on the same row and add up.
  const auto rowOf = [&](HourKey hour) -> PeriodCount& {
    const PeriodIndex index = indexOf(hour, period);
    const auto [at, added] = counted.try_emplace(index);
    if (added) at->second = emptyRow(index, index, period, adoption.size());
    return at->second;
  };
  for (const auto& [hour, counts] : summary.hours) rowOf(hour).reports += counts.reports;
  std::unordered_map<std::string_view, std::size_t> columns;
  // The keys view the bytes of `adoption`, and a version's place there is its column in each row's
  // `versions`.
  for (std::size_t i = 0; i < adoption.size(); ++i) columns.emplace(adoption[i].bytes, i);
  summary.forEachCell([&](HourKey hour, std::string_view version, std::uint64_t count) {
    PeriodCount& row = rowOf(hour);
    const auto column = columns.find(version);
    if (column != columns.end()) {
      row.versions[column->second] += count;
    } else {
      row.other_versions += count;
    }
    if (latest && version == *latest) row.outdated += count;
  });
  std::vector<PeriodCount> periods;
  for (auto it = counted.begin(); it != counted.end(); ++it) {
    if (it != counted.begin()) {
      // std::prev(it) has had its row moved out by now, but only its key is read.
      appendEmptyRun(periods, std::prev(it)->first, it->first, period, adoption.size());
    }
    // With 10 reports, 7 of them of the latest version, 3 are outdated; without a latest version
    // the figure is 0.
    PeriodCount& row = it->second;
    // Here `outdated` holds the latest version's reports; counts in bounded form may be over,
    // the period's reports are not.
    row.outdated = latest ? row.reports - std::min(row.reports, row.outdated) : 0;
    periods.push_back(std::move(row));
  }
  return periods;
}

// The versions with shares of their own in each period: the latest first, then the most
// reported, `count` in all (0: all of them).
std::vector<TextShare> adoptionOf(const std::vector<TextShare>& versions,
                                  const std::optional<std::string>& latest, std::size_t count) {
  // Two passes keep the order of `versions` within the rest: with versions A, B, C, latest C and
  // count 2, the columns are C and A.
  std::vector<TextShare> columns;
  for (const TextShare& version : versions) {
    if (version.other_texts == 0 && latest && version.bytes == *latest) columns.push_back(version);
  }
  for (const TextShare& version : versions) {
    if (count != 0 && columns.size() >= count) break;
    if (version.other_texts > 0 || (latest && version.bytes == *latest)) continue;
    columns.push_back(version);
  }
  if (count != 0 && columns.size() > count) columns.resize(count);
  return columns;
}

std::optional<OutdatedShare> outdatedOf(const Summary& summary,
                                        const std::optional<std::string>& latest) {
  if (!latest) return std::nullopt;
  const bool bounded = summary.bounded && summary.bounded->versions_moved;
  const std::uint64_t current =
      bounded ? summary.bounded->versions.countOf(*latest) : summary.versions.countOf(*latest);
  // 100 reports with 60 of the latest version leave 40 outdated, a share of 0.4; a count of 103 in
  // bounded form gives 0.
  const std::uint64_t outdated = summary.reports - std::min(summary.reports, current);
  return OutdatedShare{*latest, logForm(*latest), outdated, shareOf(outdated, summary.reports)};
}

}  // namespace

std::string isoTimeOf(LogSeconds seconds) {
  const LogSeconds day = dayOf(seconds);
  // Taken from the day's start and so never negative: -1 lies in day -1, 86399 seconds in, and
  // reads 1969-12-31T23:59:59.
  const LogSeconds second = seconds - day * 86400;
  const CivilDate date = civilFromDays(day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                static_cast<int>(second % 60));
  return text;
}

HourKey hourKeyOf(LogSeconds seconds) {
  const LogSeconds day = dayOf(seconds);
  const CivilDate date = civilFromDays(day);
  // Builds the digits that indexOf takes apart again: 2024/05/01 at 13:59 gives 2024050113, the
  // minutes dropped.
  return ((static_cast<HourKey>(date.year) * 100 + date.month) * 100 + date.day) * 100 +
         static_cast<HourKey>((seconds - day * 86400) / 3600);
}

std::string logTimeOf(LogSeconds seconds) {
  std::string text = isoTimeOf(seconds);
  // Places are counted back from the T, so a year of more than four digits does no harm.
  const std::size_t time = text.find('T');
  text[time] = ' ';
  text[time - 3] = '/';
  text[time - 6] = '/';
  return text;
}

std::vector<SideBySide> sideBySide(const std::vector<TextShare>& shares,
                                   const std::vector<TextShare>* earlier,
                                   std::uint64_t earlier_total, std::string_view what) {
  std::vector<SideBySide> rows;
  if (earlier == nullptr) {
    for (const TextShare& share : shares) rows.push_back({share, 0});
    return rows;
  }
  const ReportsByText by_text = reportsByText(*earlier);
  std::uint64_t shown = 0;
  std::size_t texts_shown = 0;
  for (const TextShare& share : shares) {
    const auto found = by_text.find(share.bytes);
    // The gathered row must not match a text by its bytes, hence the check of other_texts.
    const bool own = share.other_texts == 0 && found != by_text.end();
    rows.push_back({share, own ? found->second : 0});
    shown += rows.back().earlier;
    texts_shown += own ? 1 : 0;
  }
  const bool others = !shares.empty() && shares.back().other_texts > 0;
  // Texts that only the earlier list has would vanish, so they get a gathered row. With 30 of A
  // and 20 of B earlier and only A now, it is "(1 other versions)" and gets 50 - 30 = 20 below.
  if (!others && texts_shown < by_text.size()) {
    TextShare rest;
    rest.other_texts = by_text.size() - texts_shown;
    rest.shown = "(" + std::to_string(rest.other_texts) + " other " + std::string(what) + ")";
    rows.push_back({rest, 0});
  }
  for (SideBySide& row : rows) {
    // `shown` holds the earlier reports already given to rows of their own; the gathered row takes
    // what is left.
    if (row.now.other_texts > 0) row.earlier = earlier_total - std::min(earlier_total, shown);
  }
  return rows;
}

std::string rangeText(const std::optional<LogSeconds>& start,
                      const std::optional<LogSeconds>& end) {
  std::string text;
  if (start) text += "from " + logTimeOf(*start);
  if (end) text += std::string(text.empty() ? "" : " ") + "up to " + logTimeOf(*end);
  return text;
}

// Fills in what the Summary alone can tell. The ranges, the earlier view, the window and the
// alerts, which totalsRows also reads, are not set here.
ReportView makeView(const Summary& summary, const std::vector<std::string>& input_names,
                    const std::optional<std::string>& latest, Period period, bool filtered,
                    std::size_t top, std::size_t adoption) {
  ReportView view;
  const BoundedCounts* bounded = summary.bounded.get();
  view.reports = summary.reports;
  // Each table moves on its own and has its own flag: one may be in bounded form while another is
  // still exact.
  if (bounded != nullptr && bounded->iphashes_moved) {
    view.connections = bounded->iphashes.count();
    view.connections_estimated = !bounded->iphashes.exact();
  } else {
    view.connections = summary.iphashes.size();
  }
  view.lines = summary.lines();
  view.other_lines = summary.other_lines;
  view.malformed = summary.malformed;
  view.filtered = filtered;
  view.left_out = summary.left_out;
  view.last_record = summary.last_record;
  const bool versions_moved = bounded != nullptr && bounded->versions_moved;
  const bool models_moved = bounded != nullptr && bounded->models_moved;
  view.versions =
      sharesOf(countsOf(summary.versions, versions_moved ? &bounded->versions : nullptr),
               summary.reports, top, "versions", versions_moved);
  view.models = sharesOf(countsOf(summary.models, models_moved ? &bounded->models : nullptr),
                         summary.reports, top, "models", models_moved);
  if (bounded != nullptr) {
    view.count_error = std::max(bounded->versions.maxError(), bounded->models.maxError());
  }
  view.outdated = outdatedOf(summary, latest);
  view.period = period;
  // The columns are chosen among all the versions, not only those shown.
  const bool shown_suffice = top == 0 || (adoption != 0 && top >= adoption + 1);
  // With top 10 and adoption 5 the rows shown are used again, since 10 >= 6; with top 3 a longer
  // ranking is made from the same counts. An adoption of 0 asks for all versions, so there only a
  // top of 0 will do.
  view.adoption = adoptionOf(
      shown_suffice
          ? view.versions
          : sharesOf(countsOf(summary.versions, versions_moved ? &bounded->versions : nullptr),
                     summary.reports, adoption == 0 ? 0 : adoption + 1, "versions"),
      latest, adoption);
  view.periods = periodsOf(summary, period, view.adoption, latest);
  for (const MalformedLine& line : summary.malformed_lines) {
    // at() throws when a line's input has no name, so `input_names` must have one for each input,
    // in the order the Summary numbers them.
    view.malformed_lines.push_back({input_names.at(line.input), line.line, line.problem});
  }
  return view;
}

// Rows for a range, an earlier view, a window or an outdated share appear only when the view has
// them; "last record" is always there and reads "none" without one.
std::vector<TotalsRow> totalsRows(const ReportView& view) {
  std::vector<TotalsRow> rows = {{"reports", std::to_string(view.reports), ""},
                                 {"connections", std::to_string(view.connections),
                                  "distinct iphash values: connections, not clients"}};
  if (view.outdated) {
    rows.push_back({"outdated", std::to_string(view.outdated->reports),
                    percentText(view.outdated->share) + " against latest version " +
                        cutToWidth(view.outdated->latest_shown)});
  }
  rows.push_back({"lines", std::to_string(view.lines), linesNote(view)});
  rows.push_back({"last record", "", view.last_record ? logTimeOf(*view.last_record) : "none"});
  if (view.range_start || view.range_end) {
    rows.push_back({"range", "", rangeText(view.range_start, view.range_end)});
  }
  if (const ReportView* earlier = view.earlier.get()) {
    std::string note = rangeText(earlier->range_start, earlier->range_end);
    if (earlier->outdated) note += "; " + percentText(earlier->outdated->share) + " outdated";
    rows.push_back({"earlier", std::to_string(earlier->reports), note});
  }
  if (view.window_start) {
    rows.push_back({"window", "",
                    "the reports from " + logTimeOf(*view.window_start) +
                        " on: the last hours, up to the last record"});
  }
  for (const Alert& alert : view.alerts) {
    rows.push_back({"alert", alert.fires ? "FIRES" : "quiet", alert.name + ": " + alert.text});
  }
  if (std::string estimates = estimatesNote(view); !estimates.empty()) {
    rows.push_back({"estimates", "", std::move(estimates)});
  }
  return rows;
}

}  // namespace telemetry::log_report
