#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/summary.hpp"

namespace telemetry::log_report {

enum class Period { kHour, kDay };

// What follows a text of which only the first bytes were kept, in every output but the JSON,
// which says "cut": "…".
inline constexpr std::string_view kCutMark = "\xe2\x80\xa6";

// One reported text and its reports.
struct TextShare {
  std::string bytes;  // as the client sent it
  // As the log writes it: one line of valid UTF-8, empty texts as ""; one with the delete
  // byte, which the log may leave bare, quoted with the byte as \x7f.
  std::string shown;
  std::uint64_t reports = 0;
  double share = 0;  // of all reports
  // For the one row that stands for the texts past the top ones: how many texts it holds
  // (bytes then empty, shown "(N other versions)"); 0 for a text's own row.
  std::uint64_t other_texts = 0;
  // Of a row of other texts counted in bounded form: more texts than those kept were reported,
  // so other_texts is only the least there are.
  bool at_least = false;
  bool cut = false;  // only the first bytes of a long text were kept: shown ends in kCutMark
};

struct PeriodCount {
  // "2026/12/21", or "2026/12/21 09:00" by hour: the log's local time; for a run of empty
  // periods folded into one row, "2000/01/02 to 2026/12/20".
  std::string label;
  LogSeconds start = 0;  // the period's first second, or the folded run's
  LogSeconds end = 0;    // the second after its last
  std::uint64_t reports = 0;
  std::uint64_t empty_periods = 0;  // the periods a folded row stands for; 0 for one period
  // The reports of each version of ReportView::adoption in the period, in its order, and of
  // the other versions.
  std::vector<std::uint64_t> versions;
  std::uint64_t other_versions = 0;
  std::uint64_t outdated = 0;  // reports whose version is not the latest, when it is known
};

struct OutdatedShare {
  std::string latest;
  std::string latest_shown;
  std::uint64_t reports = 0;  // whose version differs from the latest, byte for byte
  double share = 0;
};

// One of the thresholds an operator set (see alerts.hpp), and whether the counts pass it.
struct Alert {
  std::string name;  // "outdated" or "silent"
  bool fires = false;
  std::string text;  // what was found, in words
};

struct ListedMalformed {
  std::string input;
  std::uint64_t line = 0;
  std::string problem;
};

// A summary as every output shows it: counts, shares and texts, sorted.
struct ReportView {
  std::uint64_t reports = 0;
  std::uint64_t connections = 0;  // distinct iphash values
  std::uint64_t lines = 0;
  std::uint64_t other_lines = 0;
  std::uint64_t malformed = 0;
  bool filtered = false;            // whether a filter chose the reports
  std::uint64_t left_out = 0;       // the reports it left out
  std::vector<TextShare> versions;  // most reports first, then by bytes
  std::vector<TextShare> models;
  std::optional<OutdatedShare> outdated;  // when the latest version is known
  Period period = Period::kDay;
  // From the first period with reports to the last, those without reports included as 0; a
  // run of more than kMaxEmptyRun empty periods is folded into one row.
  std::vector<PeriodCount> periods;
  // The versions whose shares each period shows: the latest first, when it was reported, then
  // the most reported; the others are summed up in each period.
  std::vector<TextShare> adoption;
  std::vector<ListedMalformed> malformed_lines;  // the first Summary::kMaxListed
  // Of a run that counts in bounded memory: the most a version's or model's count may be
  // over, and whether the connections are estimated.
  std::uint64_t count_error = 0;
  bool connections_estimated = false;
  // The time of the last record read, of any kind, and whether or not its report was counted.
  std::optional<LogSeconds> last_record;
  std::vector<Alert> alerts;
  // Of a window that moves on with the last record: the first second it counts from.
  std::optional<LogSeconds> window_start;
  // When the outputs were made, by the clock's local time; and for a page rewritten as a log is
  // followed, how often it is.
  std::optional<LogSeconds> written_at;
  std::optional<int> refresh_seconds;
  // The range of time the reports were counted in, when one was given: [start, end).
  std::optional<LogSeconds> range_start;
  std::optional<LogSeconds> range_end;
  // The same range earlier (--against), counted beside: its every version and model.
  std::shared_ptr<const ReportView> earlier;
};

// A time of the log as the machine-read outputs write it: "2026-12-21T09:00:00", its local
// time without a zone, as the log has none.
std::string isoTimeOf(LogSeconds seconds);
// The hour a time falls in.
HourKey hourKeyOf(LogSeconds seconds);
// The same time as the log writes it: "2026/12/21 09:00:00".
std::string logTimeOf(LogSeconds seconds);

// A row of a range's versions or models beside the same row of the range before.
struct SideBySide {
  TextShare now;
  std::uint64_t earlier = 0;
};

// The rows of `shares` beside those of the same texts in `earlier` (the range before, all its
// texts): for the row of the others, what the texts shown leave of `earlier_total`; when there
// is no such row, and the range before holds texts this one does not, one is added for them.
// With no range before, the rows of `shares` alone.
std::vector<SideBySide> sideBySide(const std::vector<TextShare>& shares,
                                   const std::vector<TextShare>* earlier,
                                   std::uint64_t earlier_total, std::string_view what);

// A range of time in words: "from 2026/12/17 00:00:00 up to 2026/12/24 00:00:00".
std::string rangeText(const std::optional<LogSeconds>& start, const std::optional<LogSeconds>& end);

// A row of the totals that the table and the page show: a name, a value and a note, in plain
// text.
struct TotalsRow {
  std::string name;
  std::string value;
  std::string note;
};

// The totals of `view` in the order that they are shown: the reports, connections, outdated
// share, lines, last record, range, range beside, window, alerts and estimates.
std::vector<TotalsRow> totalsRows(const ReportView& view);

// Empty periods shown one by one between periods with reports; a longer run is one row.
constexpr std::uint64_t kMaxEmptyRun = 3;

// A text and its reports, as counted.
struct TextCount {
  std::string_view text;
  std::uint64_t reports = 0;
  bool cut = false;
};

// The rows of `counts`, most reports first, then by bytes; shares of `total`. With a `top`,
// only so many, then one row for the other `what` ("versions", "models"); 0 for all of them.
// `bounded` when the counts are in bounded form, of which texts were let go.
std::vector<TextShare> sharesOf(std::vector<TextCount> counts, std::uint64_t total,
                                std::size_t top = 0, std::string_view what = {},
                                bool bounded = false);

// The most versions and models the table, the page and the Prometheus file show unless told.
constexpr std::size_t kDefaultTop = 25;
// The versions with shares of their own in each period there, unless told.
constexpr std::size_t kDefaultAdoption = 5;

// Makes the view of `summary`, whose inputs are named by `input_names`; `filtered` when a
// filter chose its reports; with the `top` versions and models and one row for the others (0:
// all of them), and the shares of `adoption` versions in each period (0: of all of them). The
// summary must be settled (Summary::settle). Cannot fail.
ReportView makeView(const Summary& summary, const std::vector<std::string>& input_names,
                    const std::optional<std::string>& latest, Period period, bool filtered = false,
                    std::size_t top = 0, std::size_t adoption = kDefaultAdoption);

}  // namespace telemetry::log_report
