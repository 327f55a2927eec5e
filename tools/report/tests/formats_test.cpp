#include "tools/report/formats.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tools/report/scan.hpp"
#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::report {
namespace {

using testing_support::readWhole;

const std::string kFixtures = REPORT_FIXTURES;

// The fixture log: 12 reports on 4 versions and 8 models from 9 connections, 3 other lines and
// 5 malformed ones, plain, CRI and Docker lines mixed, over four days.
ReportView fixtureView(std::optional<std::string> latest = "1.4.2", Period period = Period::kDay) {
  std::vector<InputFile> inputs;
  inputs.emplace_back(kFixtures + "/sample.log");
  Progress progress(std::nullopt);
  const Summary summary = scanInputs(inputs, 2, progress);
  return makeView(summary, {"sample.log"}, latest, period);
}

TEST(Formats, WriteTheFixturesSummaryInEachFormat) {
  const ReportView view = fixtureView();
  EXPECT_EQ(formatTable(view), readWhole(kFixtures + "/sample.table"));
  EXPECT_EQ(formatCsv(view), readWhole(kFixtures + "/sample.csv"));
  EXPECT_EQ(formatJson(view), readWhole(kFixtures + "/sample.json"));
  EXPECT_EQ(formatPrometheus(view), readWhole(kFixtures + "/sample.prom"));
}

TEST(Formats, LeaveOutTheOutdatedShareWithoutALatestVersion) {
  const ReportView view = fixtureView(std::nullopt);
  EXPECT_EQ(formatTable(view).find("outdated"), std::string::npos);
  EXPECT_NE(formatJson(view).find("\"outdated\": null,"), std::string::npos);
  EXPECT_EQ(formatPrometheus(view).find("outdated"), std::string::npos);
  EXPECT_EQ(formatCsv(view).find("outdated"), std::string::npos);
}

TEST(Formats, CountAnEmptyLatestVersionLikeAnyOther) {
  const ReportView view = fixtureView("");
  ASSERT_TRUE(view.outdated);
  EXPECT_EQ(view.outdated->reports, 11u) << "only the report with an empty version is current";
  EXPECT_NE(formatTable(view).find("outdated     11  91.7% against latest version \"\"\n"),
            std::string::npos);
}

TEST(Formats, CountReportsByHourWithTheEmptyHoursBetween) {
  const ReportView view = fixtureView("1.4.2", Period::kHour);
  ASSERT_EQ(view.periods.size(), 3u * 24 + 15);
  EXPECT_EQ(view.periods.front().label, "2026/12/21 09:00");
  EXPECT_EQ(view.periods.front().reports, 3u);
  EXPECT_EQ(view.periods[1].label, "2026/12/21 10:00");
  EXPECT_EQ(view.periods[1].reports, 2u);
  EXPECT_EQ(view.periods[2].reports, 0u);
  EXPECT_EQ(view.periods[23].label, "2026/12/22 08:00");
  EXPECT_EQ(view.periods[23].reports, 3u);
  EXPECT_EQ(view.periods.back().label, "2026/12/24 23:00");
  EXPECT_EQ(view.periods.back().reports, 2u);
  EXPECT_NE(formatCsv(view).find("\r\nhour,2026/12/22 09:00,2,\r\n"), std::string::npos);
}

// Texts from the log carry any bytes: each format writes them by its own rules.
TEST(Formats, EscapeTextsByEachFormatsRules) {
  ReportView view;
  view.reports = 2;
  view.versions = {{"a\"b\\c\nd\xff,<&>'", "\"a\\\"b\\\\c\\nd\\xff,<&>'\"", 1, 0.5},
                   {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 1, 0.5}};
  view.outdated = OutdatedShare{"</svg>", "</svg>", 2, 1};
  EXPECT_NE(
      formatPrometheus(view).find(
          "telemetry_report_version_reports{version=\"a\\\"b\\\\c\\nd\xef\xbf\xbd,<&>'\"} 1\n"),
      std::string::npos);
  EXPECT_NE(formatPrometheus(view).find("telemetry_report_outdated_ratio{latest=\"</svg>\"} 1\n"),
            std::string::npos);
  EXPECT_NE(formatCsv(view).find("\r\nversion,\"a\"\"b\\c\nd\xff,<&>'\",1,0.5\r\n"),
            std::string::npos);
  EXPECT_NE(formatJson(view).find(R"("version": "a\"b\\c\nd\ufffd,\u003c\u0026\u003e'")"),
            std::string::npos);
  const std::string html = formatHtml(view);
  EXPECT_EQ(html.find("</svg>\" "), std::string::npos);
  EXPECT_NE(html.find("against latest version &lt;/svg&gt;"), std::string::npos);
  EXPECT_NE(html.find("<td>&quot;a\\&quot;b\\\\c\\nd\\xff,&lt;&amp;&gt;&#39;&quot;</td>"),
            std::string::npos);
  // Wide characters take two columns each.
  EXPECT_NE(formatTable(view).find("\n\xe6\x97\xa5\xe6\x9c\xac                         1  50.0%\n"),
            std::string::npos)
      << formatTable(view);
}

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
  EXPECT_EQ(countOf(html, "<svg "), 2u);
  EXPECT_EQ(countOf(html, "<rect class=\"bar\""), 4u) << "one bar per version";
  EXPECT_EQ(countOf(html, "<polyline class=\"line\""), 1u);
  EXPECT_EQ(countOf(html, "<circle class=\"point\""), 4u) << "one point per day";
  EXPECT_NE(html.find("<td>&lt;b&gt;</td><td>1</td><td>8.3%</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>&quot;say \\&quot;hi\\&quot; \\\\ \\xff&quot;</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>sample.log</td><td>19</td><td>Docker line that is not JSON</td>"),
            std::string::npos);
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
  EXPECT_EQ(widths, (std::vector<double>{440.0, 188.6, 62.9, 62.9}));
}

TEST(Formats, DrawsTheChartsOfALogWithoutReports) {
  const ReportView view;
  const std::string html = formatHtml(view);
  EXPECT_EQ(countOf(html, "<svg "), 2u);
  EXPECT_EQ(countOf(html, "<polyline"), 0u);
  EXPECT_NE(formatTable(view).find("reports      0\n"), std::string::npos);
  EXPECT_NE(formatJson(view).find("\"versions\": [],\n"), std::string::npos);
}

}  // namespace
}  // namespace telemetry::report
