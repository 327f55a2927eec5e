/*
 * Checks what a report view looks like once written as a table, CSV, JSON, JSON lines, Prometheus
 * text and an HTML page, along with the alerts and the cutting of cell texts. Views come by three
 * ways: a scan of log text, clients added straight to a Summary that makeView then turns into a
 * view, or fields filled in by hand where exact bytes or odd states matter. One test compares
 * whole outputs with stored files; the others mostly search for a fragment, so the surrounding
 * layout may change without failing them. Fragments often include the line breaks around a row,
 * which ties them to a whole row rather than to part of another.
 */
#include "tools/report/formats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tools/report/alerts.hpp"
#include "tools/report/cell_text.hpp"
#include "tools/report/line_scanner.hpp"
#include "tools/report/scan.hpp"
#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::log_report {
namespace {

using testing_support::readWhole;

// The sample log and the expected outputs lie side by side here, so a deliberate change to a
// format needs its sample file changed as well.
const std::string kFixtures = REPORT_FIXTURES;

// The fixture log: 12 reports on 4 versions and 8 models from 9 connections, 3 other lines and
// 5 malformed ones, plain, CRI and Docker lines mixed, over four days.
ReportView fixtureView(std::optional<std::string> latest = "1.4.2", Period period = Period::kDay) {
  std::vector<InputFile> inputs;
  inputs.emplace_back(kFixtures + "/sample.log");
  Progress progress(std::nullopt);
  const Summary summary = scanInputs(inputs, 2, progress);
  // The view gets the bare name, not the path that was opened, so the expected files do not depend
  // on where the fixtures lie.
  return makeView(summary, {"sample.log"}, latest, period);
}

TEST(Formats, WriteTheFixturesSummaryInEachFormat) {
  // The Prometheus file gives the last record's time as the machine's zone takes it.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone must be set before anything is formatted. It is not put back, so tests that run later
  // in the same process see UTC too.
  const ReportView view = fixtureView();
  EXPECT_EQ(formatTable(view), readWhole(kFixtures + "/sample.table"));
  EXPECT_EQ(formatCsv(view), readWhole(kFixtures + "/sample.csv"));
  EXPECT_EQ(formatJson(view), readWhole(kFixtures + "/sample.json"));
  EXPECT_EQ(formatJsonLines(view), readWhole(kFixtures + "/sample.jsonl"));
  EXPECT_EQ(formatPrometheus(view), readWhole(kFixtures + "/sample.prom"));
}

// The JSON keeps its key and writes null, while the table, the CSV and the Prometheus text must
// not contain the word at all. The fixture's own texts must therefore not contain it either.
TEST(Formats, LeaveOutTheOutdatedShareWithoutALatestVersion) {
  const ReportView view = fixtureView(std::nullopt);
  EXPECT_EQ(formatTable(view).find("outdated"), std::string::npos);
  EXPECT_NE(formatJson(view).find("\"outdated\": null,"), std::string::npos);
  EXPECT_EQ(formatPrometheus(view).find("outdated"), std::string::npos);
  EXPECT_EQ(formatCsv(view).find("outdated"), std::string::npos);
}

// An empty string is a value, unlike nullopt, so the share is still worked out: 11 of the 12
// reports have another version, and 11 / 12 is shown as 91.7%.
TEST(Formats, CountAnEmptyLatestVersionLikeAnyOther) {
  const ReportView view = fixtureView("");
  ASSERT_TRUE(view.outdated);
  EXPECT_EQ(view.outdated->reports, 11u) << "only the report with an empty version is current";
  EXPECT_NE(formatTable(view).find("outdated     11  91.7% against latest version \"\"\n"),
            std::string::npos);
}

TEST(Formats, CountReportsByHourFoldingLongRunsOfEmptyHours) {
  const ReportView view = fixtureView("1.4.2", Period::kHour);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> periods;
  for (const PeriodCount& count : view.periods)
    periods.emplace_back(count.label, count.reports, count.empty_periods);
  // Both ends of a folded label are empty hours. From 11:00 to 07:00 the next day is 13 + 8 = 21
  // hours; from 10:00 on the 22nd to 22:00 on the 24th is 14 + 24 + 23 = 61. The reports add up to
  // the fixture's 12.
  EXPECT_EQ(periods, (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                         {"2026/12/21 09:00", 3, 0},
                         {"2026/12/21 10:00", 2, 0},
                         {"2026/12/21 11:00 to 2026/12/22 07:00", 0, 21},
                         {"2026/12/22 08:00", 3, 0},
                         {"2026/12/22 09:00", 2, 0},
                         {"2026/12/22 10:00 to 2026/12/24 22:00", 0, 61},
                         {"2026/12/24 23:00", 2, 0}}));
  // The fourth cell, which holds the share in a version's row, stays empty for an hour. The last
  // cell is the end of the period, exclusive: the start of the next hour.
  EXPECT_NE(formatCsv(view).find(
                "\r\nhour,2026/12/22 09:00,2,,2026-12-22T09:00:00,2026-12-22T10:00:00\r\n"),
            std::string::npos);
  const std::string table = formatTable(view);
  EXPECT_NE(table.find("\n2026/12/22 09:00                            2    100.0%    0.0%  50.0%"),
            std::string::npos)
      << table;
  // A folded row has blanks where other rows have their percentages, then the note, so the note
  // starts past those columns.
  EXPECT_NE(table.find("\n2026/12/22 10:00 to 2026/12/24 22:00        0" + std::string(45, ' ') +
                       "61 hours without reports\n"),
            std::string::npos);
  // The end is exclusive here as well: 08:00, though the folded label names 07:00 as the last
  // empty hour.
  EXPECT_NE(
      formatJson(view).find("{\"start\": \"2026-12-21T11:00:00\", \"end\": "
                            "\"2026-12-22T08:00:00\", \"reports\": 0, \"empty_periods\": 21}"),
      std::string::npos)
      << formatJson(view);
}

// One stray line from long ago adds one folded row, not a row for every day since.
TEST(Formats, FoldAStrayOldLinesYearsIntoOneRow) {
  Summary summary;
  LineScanner scanner(summary);
  scanner.scan(
      "2000/01/01 00:00:00 INFO Client iphash=1 version=1 model=m\n"
      "2026/12/20 10:00:00 INFO Client iphash=1 version=1 model=m\n"
      "2026/12/22 10:00:00 INFO Client iphash=1 version=1 model=m\n"
      "2026/12/26 10:00:00 INFO Client iphash=1 version=1 model=m\n",
      {0, 1});
  const ReportView view = makeView(summary, {"log"}, std::nullopt, Period::kDay);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> periods;
  for (const PeriodCount& count : view.periods)
    periods.emplace_back(count.label, count.reports, count.empty_periods);
  // Runs of one and three empty days stay as single rows with empty_periods 0; only the long run
  // is folded. 2026/12/20 is 9850 days after 2000/01/01, which leaves 9849 empty days between
  // them. A row with no reports and empty_periods 0 is thus one plain empty day.
  EXPECT_EQ(periods, (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                         {"2000/01/01", 1, 0},
                         {"2000/01/02 to 2026/12/19", 0, 9849},
                         {"2026/12/20", 1, 0},
                         {"2026/12/21", 0, 0},
                         {"2026/12/22", 1, 0},
                         {"2026/12/23", 0, 0},
                         {"2026/12/24", 0, 0},
                         {"2026/12/25", 0, 0},
                         {"2026/12/26", 1, 0}}));
}

// Texts from the log carry any bytes: each format writes them by its own rules.
TEST(Formats, EscapeTextsByEachFormatsRules) {
  ReportView view;
  view.reports = 2;
  // The fields are the raw bytes, the text shown to people, the reports and the share. CSV, JSON
  // and Prometheus text start from the bytes; the table and the page start from the shown text,
  // which is already quoted and escaped.
  view.versions = {{"a\"b\\c\nd\xff,<&>'", "\"a\\\"b\\\\c\\nd\\xff,<&>'\"", 1, 0.5},
                   {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 1, 0.5}};
  view.outdated = OutdatedShare{"</svg>", "</svg>", 2, 1};
  // A label escapes the quote, the backslash and the line feed. The byte ff is not valid UTF-8 and
  // becomes the replacement character, while the markup characters stay as they are.
  EXPECT_NE(
      formatPrometheus(view).find(
          "telemetry_report_version_reports{version=\"a\\\"b\\\\c\\nd\xef\xbf\xbd,<&>'\"} 1\n"),
      std::string::npos);
  EXPECT_NE(formatPrometheus(view).find("telemetry_report_outdated_ratio{latest=\"</svg>\"} 1\n"),
            std::string::npos);
  // The CSV doubles the quote and puts the cell in quotes; the line feed and the byte ff go
  // through unchanged.
  EXPECT_NE(formatCsv(view).find("\r\nversion,\"a\"\"b\\c\nd\xff,<&>'\",1,0.5,,\r\n"),
            std::string::npos);
  EXPECT_NE(formatJson(view).find(R"("version": "a\"b\\c\nd\ufffd,\u003c\u0026\u003e'")"),
            std::string::npos);
  const std::string html = formatHtml(view);
  // The page closes its own charts with this same tag, so the search is for the tag followed by a
  // quote and a space, as raw text inside an attribute would leave it.
  EXPECT_EQ(html.find("</svg>\" "), std::string::npos);
  EXPECT_NE(html.find("against latest version &lt;/svg&gt;"), std::string::npos);
  // The shown text is escaped a second time for HTML: its backslashes stay, and its quotes, outer
  // ones included, become entities.
  EXPECT_NE(html.find("<td>&quot;a\\&quot;b\\\\c\\nd\\xff,&lt;&amp;&gt;&#39;&quot;</td>"),
            std::string::npos);
  // Wide characters take two columns each.
  EXPECT_NE(formatTable(view).find("\n\xe6\x97\xa5\xe6\x9c\xac                         1  50.0%\n"),
            std::string::npos)
      << formatTable(view);
}

// Model texts come from clients: a cell that a spreadsheet would evaluate is made plain text in
// the CSV, and the JSON keeps the exact bytes.
TEST(Formats, KeepCsvCellsFromBeingTakenForFormulas) {
  ReportView view;
  view.reports = 8;
  // A leading =, +, -, @, tab or carriage return gets an apostrophe before it, which goes inside
  // the quotes when the cell needs them. The last case shows that only the first character counts:
  // a=1 is left alone. Eight cases of one report each give the share 1 / 8 = 0.125.
  const struct {
    std::string bytes;
    std::string row;
  } cases[] = {
      {"=1+2", "model,'=1+2,1,0.125"},
      {"=HYPERLINK(\"http://evil/\",\"x\")",
       "model,\"'=HYPERLINK(\"\"http://evil/\"\",\"\"x\"\")\",1,0.125"},
      {"+1", "model,'+1,1,0.125"},
      {"-1", "model,'-1,1,0.125"},
      {"@SUM(A1)", "model,'@SUM(A1),1,0.125"},
      {"\tx", "model,'\tx,1,0.125"},
      {"\rx", "model,\"'\rx\",1,0.125"},
      {"a=1", "model,a=1,1,0.125"},
  };
  for (const auto& row : cases) view.models.push_back({row.bytes, row.bytes, 1, 0.125});
  const std::string csv = formatCsv(view);
  const std::string json = formatJson(view);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.bytes);
    // The rows above leave out the two empty time cells that end the line; they are added here.
    EXPECT_NE(csv.find("\r\n" + row.row + ",,\r\n"), std::string::npos) << csv;
  }
  // The raw string needs a delimiter of its own, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_NE(json.find(R"j("model": "=HYPERLINK(\"http://evil/\",\"x\")")j"), std::string::npos);
  EXPECT_NE(json.find(R"("model": "-1")"), std::string::npos);
}

// Declared ahead because a test above the definition uses it.
std::size_t countOf(const std::string& text, const std::string& part);

// The ellipsis takes one column out of the limit, and a text that just fits is left whole. Three
// wide characters and an x take 7 columns; cut to 6, only two wide ones fit beside the ellipsis,
// giving 5. Four wide ones cut to 7 keep three, 6 + 1 = 7.
TEST(CellText, CutsATextToItsColumnsWithAnEllipsis) {
  const std::string wide = "\xe6\x97\xa5";  // two columns
  const struct {
    std::string text;
    std::size_t columns;
    std::string cut;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd\xe2\x80\xa6"},
      {wide + wide + wide, 6, wide + wide + wide},
      {wide + wide + wide + "x", 6, wide + wide + "\xe2\x80\xa6"},
      {wide + wide + wide + wide, 7, wide + wide + wide + "\xe2\x80\xa6"},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cutToWidth(c.text, c.columns), c.cut);
    // At most, not equal: a wide character that does not fit can leave a column unused.
    EXPECT_LE(displayWidth(cutToWidth(c.text, c.columns)), c.columns);
  }
  // Without a limit given, kMaxCellWidth applies. One-column letters fill it exactly, ellipsis
  // included.
  EXPECT_EQ(displayWidth(cutToWidth(std::string(40000, 'm'))), kMaxCellWidth);
}

// Makes a view with the given number of reports for each model, all on one day, from one iphash
// and with one version, so only the models differ. A `top` of 0 sets no limit on the texts listed.
ReportView viewOfModels(const std::vector<std::pair<std::string, std::uint64_t>>& models,
                        std::size_t top = 0) {
  Summary summary;
  for (const auto& [model, reports] : models) {
    for (std::uint64_t i = 0; i < reports; ++i)
      summary.addClient({2026, 12, 21}, {1, "1.4.2", model});
  }
  return makeView(summary, {"log"}, std::nullopt, Period::kDay, false, top);
}

// The log leaves a text bare when its only special byte is the delete byte, which a terminal
// or a browser shows as nothing: the table and the page show it escaped, within quotes, so
// that it tells apart from the bare text of the four bytes \x7f.
TEST(Formats, ShowTheDeleteByteVisibly) {
  // The second literal is split because a hex escape takes in all the hex digits that follow it,
  // and b is one.
  const ReportView view = viewOfModels({{"\x7f", 1},
                                        {"a\x7f"
                                         "b",
                                         1},
                                        {"\\x7f", 1},
                                        {"\x7f x", 1}});
  std::vector<std::string> shown;
  for (const TextShare& model : view.models) shown.push_back(model.shown);
  // All four have one report, so the counts give them no order; sorting keeps the comparison from
  // depending on how ties are placed.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"\"\\x7f x\"", "\"\\x7f\"", "\"a\\x7fb\"", "\\x7f"}));
  const std::string table = formatTable(view);
  EXPECT_NE(table.find("\n\"\\x7f\"     "), std::string::npos) << table;
  // The raw byte must not appear anywhere in the table, not just in the row checked above.
  EXPECT_EQ(table.find('\x7f'), std::string::npos);
  EXPECT_NE(formatHtml(view).find("<td>&quot;\\x7f&quot;</td>"), std::string::npos);
  EXPECT_NE(formatJson(view).find("\"model\": \"\x7f\""), std::string::npos)
      << "the JSON keeps the bytes";
}

TEST(Formats, SumUpTheTextsPastTheTopOnesInOneRow) {
  // With a top of 2, a and b keep their rows and c, d and e become one: 3 + 2 + 1 = 6 reports of
  // 15, or 40%.
  const ReportView view = viewOfModels({{"a", 5}, {"b", 4}, {"c", 3}, {"d", 2}, {"e", 1}}, 2);
  ASSERT_EQ(view.models.size(), 3u);
  EXPECT_EQ(view.models[1].bytes, "b");
  // The number of texts summed up is what marks this row; the row carries their reports and share
  // like any other.
  EXPECT_EQ(view.models[2].other_texts, 3u);
  EXPECT_EQ(view.models[2].reports, 6u);
  EXPECT_EQ(view.versions.size(), 1u) << "one version: nothing to sum up";
  EXPECT_NE(formatTable(view).find("\n(3 other models)        6  40.0%\n"), std::string::npos)
      << formatTable(view);
  // The summed row has a kind of its own, and its second cell is the number of texts rather than a
  // text.
  EXPECT_NE(formatCsv(view).find("\r\nother models,3,6,0.4,,\r\n"), std::string::npos);
  EXPECT_NE(formatJson(view).find("{\"others\": 3, \"reports\": 6, \"share\": 0.4}"),
            std::string::npos);
  const std::string prom = formatPrometheus(view);
  // The rest goes into metrics of their own instead of a made-up model label, so just two samples
  // carry a model.
  EXPECT_NE(prom.find("\ntelemetry_report_other_models 3\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("\ntelemetry_report_other_models_reports 6\n"), std::string::npos);
  EXPECT_EQ(countOf(prom, "telemetry_report_model_reports{"), 2u);
  EXPECT_EQ(viewOfModels({{"a", 5}, {"b", 4}, {"c", 3}}, 0).models.size(), 3u);
  // A limit equal to the number of texts leaves nothing over and adds no row.
  EXPECT_EQ(viewOfModels({{"a", 5}, {"b", 4}, {"c", 3}}, 3).models.size(), 3u);
}

// A run in bounded memory says in every output what it estimated, and by how much.
TEST(Formats, SayWhatABoundedRunEstimated) {
  ReportView view = viewOfModels({{"a", 5}});
  EXPECT_EQ(formatTable(view).find("estimates"), std::string::npos);
  EXPECT_EQ(formatJson(view).find("count_error"), std::string::npos);
  // Set by hand, as the view was counted exactly. Until these two fields are set, the outputs say
  // nothing of estimates, as checked above.
  view.count_error = 7;
  view.connections_estimated = true;
  EXPECT_NE(formatTable(view).find("\nestimates       counts of versions and models may be over "
                                   "by up to 7 (kept in bounded memory); connections estimated, "
                                   "relative standard error 0.81%\n"),
            std::string::npos)
      << formatTable(view);
  EXPECT_NE(formatHtml(view).find("may be over by up to 7"), std::string::npos);
  const std::string json = formatJson(view);
  EXPECT_NE(json.find("\"count_error\": 7,\n  \"connections_estimated\": true,\n"),
            std::string::npos)
      << json;
  const std::string prom = formatPrometheus(view);
  EXPECT_NE(prom.find("\ntelemetry_report_count_error 7\n"), std::string::npos);
  // The same error as the table's 0.81%, written as a ratio.
  EXPECT_NE(prom.find("\ntelemetry_report_connections_relative_error 0.0081\n"), std::string::npos);
}

// Each alert by its threshold: the outdated share of the last period with reports, and the
// time since the last record by the clock.
TEST(Alerts, FireByTheirThresholds) {
  ReportView view;
  // The overall counts are 0 on purpose: the alert has to take its share from the periods, 3 of 10
  // here.
  view.outdated = OutdatedShare{"1.4.2", "1.4.2", 0, 0};
  PeriodCount busy;
  busy.label = "2026/12/21";
  busy.reports = 10;
  busy.outdated = 3;
  PeriodCount empty;
  empty.label = "2026/12/22";
  // The empty day comes last, so the alert must go back past it to the last day that has reports.
  view.periods = {busy, empty};
  view.last_record = 1000000;
  // Both thresholds must be exceeded, not just reached: a share of 0.3 does not fire at 0.3 but
  // does at 0.29, and 3600 seconds of silence do not fire at 3600 but 3601 do. A rule without a
  // threshold gives no alert at all, and outdated comes before silent.
  const struct {
    AlertRules rules;
    LogSeconds now;
    std::vector<std::pair<std::string, bool>> alerts;
  } cases[] = {
      {{0.3, std::nullopt}, 0, {{"outdated", false}}},
      {{0.29, std::nullopt}, 0, {{"outdated", true}}},
      {{std::nullopt, 3600}, 1000000 + 3600, {{"silent", false}}},
      {{std::nullopt, 3600}, 1000000 + 3601, {{"silent", true}}},
      {{0.5, 60}, 1000000 + 61, {{"outdated", false}, {"silent", true}}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const Alert& alert : alertsOf(view, c.rules, c.now))
      got.emplace_back(alert.name, alert.fires);
    EXPECT_EQ(got, c.alerts) << c.now;
  }
  EXPECT_EQ(alertsOf(view, {0.29, std::nullopt}, 0).front().text,
            "30.0% of 2026/12/21 outdated, above 29.0%");
  ReportView silent;
  // A log without a record counts as silent whatever the clock says, while a missing share does
  // not fire even at a threshold of 0.
  EXPECT_TRUE(alertsOf(silent, {std::nullopt, 60}, 0).front().fires) << "no record at all";
  EXPECT_FALSE(alertsOf(silent, {0.0, std::nullopt}, 0).front().fires) << "no period";
  // The alerts are worked out first and stored in the view, from which the formats write them.
  // With the clock at the last record, the silence is 0 seconds, so only the outdated alert fires.
  view.alerts = alertsOf(view, {0.29, 60}, 1000000);
  EXPECT_NE(formatTable(view).find("\nalert        FIRES  outdated: 30.0% of 2026/12/21"),
            std::string::npos)
      << formatTable(view);
  EXPECT_NE(formatJson(view).find("{\"alert\": \"silent\", \"fires\": false, \"text\": "),
            std::string::npos);
  EXPECT_NE(formatPrometheus(view).find("\ntelemetry_report_alert{alert=\"outdated\"} 1\n"
                                        "telemetry_report_alert{alert=\"silent\"} 0\n"),
            std::string::npos);
  // The third cell is 1 for an alert that fires; the share and time cells stay empty.
  EXPECT_NE(formatCsv(view).find("\r\nalert,outdated,1,,,\r\n"), std::string::npos);
  EXPECT_NE(formatHtml(view).find("<p class=\"alert\">Alert, outdated: 30.0%"), std::string::npos);
}

// A text of which only the first bytes were kept says so in every output.
TEST(Formats, MarkATextCutToItsFirstBytes) {
  ReportView view;
  view.reports = 2;
  // The third field says that the text was cut; the 2 is the total that the shares are taken of.
  view.models = sharesOf({{"long", 1, true}, {"short", 1, false}}, 2);
  // The JSON leaves the text as kept and adds a key, which an uncut text does not get. The other
  // formats checked below put an ellipsis after the text instead.
  EXPECT_NE(formatJson(view).find("{\"model\": \"long\", \"cut\": true, \"reports\": 1"),
            std::string::npos)
      << formatJson(view);
  EXPECT_NE(formatJson(view).find("{\"model\": \"short\", \"reports\": 1"), std::string::npos);
  EXPECT_NE(formatCsv(view).find("\r\nmodel,long\xe2\x80\xa6,1,"), std::string::npos);
  EXPECT_NE(formatPrometheus(view).find("{model=\"long\xe2\x80\xa6\"} 1\n"), std::string::npos);
  EXPECT_NE(formatTable(view).find("\nlong\xe2\x80\xa6 "), std::string::npos) << formatTable(view);
  EXPECT_NE(formatHtml(view).find("<td>long\xe2\x80\xa6</td>"), std::string::npos);
  // So does the range counted beside.
  auto earlier = std::make_shared<ReportView>();
  earlier->reports = 2;
  earlier->models = view.models;
  // The range beside is a whole view of its own: the JSON nests its models, and the JSON lines
  // give them a row kind of their own.
  view.earlier = earlier;
  EXPECT_NE(
      formatJson(view).find("\"models\": [{\"model\": \"long\", \"cut\": true, \"reports\": 1"),
      std::string::npos)
      << formatJson(view);
  EXPECT_NE(formatJsonLines(view).find(
                "{\"row\": \"earlier_model\", \"model\": \"long\", \"cut\": true, \"reports\": 1"),
            std::string::npos)
      << formatJsonLines(view);
}

// Texts that differ only in bytes a label cannot carry give one sample, not two that a
// collector would drop.
TEST(Formats, GiveEachPrometheusSampleALabelOfItsOwn) {
  // The bytes ff and fe each become the replacement character, which the second text already
  // holds, so all three share one label and their reports add up: 2 + 1 + 4 = 7.
  const ReportView view = viewOfModels({{"x\xff", 2}, {"x\xef\xbf\xbd", 1}, {"x\xfe", 4}});
  const std::string prom = formatPrometheus(view);
  EXPECT_EQ(countOf(prom, "telemetry_report_model_reports{"), 1u) << prom;
  EXPECT_NE(prom.find("telemetry_report_model_reports{model=\"x\xef\xbf\xbd\"} 7\n"),
            std::string::npos)
      << prom;
}

// Counts overlapping matches too, as the next search starts one character after the last match:
// "aaa" holds "aa" twice.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(Formats, WriteOneSelfContainedPageWithBarsForVersionsAndALineOverTime) {
  const std::string html = formatHtml(fixtureView());
  EXPECT_TRUE(
      html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">"));
  EXPECT_TRUE(html.ends_with("</body>\n</html>\n"));
  EXPECT_EQ(countOf(html, "<svg "), 3u);
  EXPECT_EQ(countOf(html, "<rect class=\"bar\""), 4u) << "one bar per version";
  EXPECT_EQ(countOf(html, "<polyline class=\"line\""), 1u);
  // The 23rd has no reports but still gets its point, so the line spans the whole range of days.
  EXPECT_EQ(countOf(html, "<circle class=\"point\""), 4u) << "one point per day";
  EXPECT_NE(html.find("<td>&lt;b&gt;</td><td>1</td><td>8.3%</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>&quot;say \\&quot;hi\\&quot; \\\\ \\xff&quot;</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>sample.log</td><td>19</td><td>Docker line that is not JSON</td>"),
            std::string::npos);
  // These are the ways a page would load something from elsewhere. The search covers the texts
  // from the log as well, so the fixture must not contain them.
  for (const char* external :
       {"<script", "<link", "src=", "href=", "@import", "url(", "@font-face"}) {
    EXPECT_EQ(html.find(external), std::string::npos) << external;
  }
  // The bar of the most reported version is the longest, the others in proportion.
  const std::regex bar(R"re(<rect class="bar" x="220" y="\d+" width="([0-9.]+)")re");
  std::vector<double> widths;
  for (std::sregex_iterator it(html.begin(), html.end(), bar), end; it != end; ++it) {
    widths.push_back(std::stod((*it)[1]));
  }
  // The four versions have 7, 3, 1 and 1 of the 12 reports. The longest bar is 440 wide, so the
  // others are 440 * 3 / 7 = 188.6 and 440 / 7 = 62.9, rounded to one decimal.
  EXPECT_EQ(widths, (std::vector<double>{440.0, 188.6, 62.9, 62.9}));
}

// The chart's last bar stands for the versions past its own bars, those that the table's row
// of other versions stands for included.
TEST(Formats, CountEveryOtherVersionInTheChartsLastBar) {
  // Thirty versions with one, two or three reports, ten of each. The table lists 25 and sums up 5,
  // while the chart gives 20 their own bars and leaves 10 for its last one.
  Summary summary;
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j <= i % 3; ++j)
      summary.addClient({2026, 12, 21}, {1, "1." + std::to_string(i), "m"});
  }
  const ReportView view = makeView(summary, {"log"}, std::nullopt, Period::kDay, false, 25);
  const std::string html = formatHtml(view);
  EXPECT_NE(html.find("(5 other versions)"), std::string::npos);
  // The label, a single bar and the count must follow one another directly, so the number captured
  // belongs to this bar.
  const std::regex last_bar(
      R"re(<text x="0" y="\d+">(\d+) other versions</text><rect[^>]*/><text[^>]*>(\d+)</text>)re");
  std::smatch bar;
  ASSERT_TRUE(std::regex_search(html, bar, last_bar)) << html;
  EXPECT_EQ(bar[1], "10");
  std::uint64_t rest = 0;
  // The rows from the 21st on are five single versions and the summed row for the other five,
  // whose reports must be counted too. With the most reported first, these are the ten versions
  // with one report each.
  for (std::size_t i = 20; i < view.versions.size(); ++i) rest += view.versions[i].reports;
  EXPECT_EQ(bar[2], std::to_string(rest));
}

TEST(Formats, DrawsTheChartsOfALogWithoutReports) {
  // A view with nothing set: the three charts must still be drawn, without a line, and the lists
  // written as empty ones.
  const ReportView view;
  const std::string html = formatHtml(view);
  EXPECT_EQ(countOf(html, "<svg "), 3u);
  EXPECT_EQ(countOf(html, "<polyline"), 0u);
  EXPECT_NE(formatTable(view).find("reports      0\n"), std::string::npos);
  EXPECT_NE(formatJson(view).find("\"versions\": [],\n"), std::string::npos);
}

}  // namespace
}  // namespace telemetry::log_report
