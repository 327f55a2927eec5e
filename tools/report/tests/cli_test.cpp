// The telemetry-report binary as an operator runs it: arguments, standard input, output,
// errors and exit status; and its HTML page drawn by a real browser.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/report/tests/png.hpp"
#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::log_report {
namespace {

using testing_support::readWhole;
using testing_support::TempDir;

const std::string kFixtures = REPORT_FIXTURES;

struct Outcome {
  int status = -1;  // the exit status, or -1 when the process did not exit by itself
  std::string out;
  std::string err;
};

// Runs `argv` in `directory` with `input` on standard input and its output in files, or its
// standard output into `out_to` when given.
Outcome run(const std::vector<std::string>& argv, const std::string& input = "",
            const std::string& directory = kFixtures, const std::string& out_to = "") {
  const TempDir io;
  const std::string in = io.write("in", input);
  const std::string out = out_to.empty() ? io.path("out") : out_to;
  const std::string err = io.path("err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in_fd = ::open(in.c_str(), O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  Outcome outcome;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (out_to.empty()) outcome.out = readWhole(out);
  outcome.err = readWhole(err);
  return outcome;
}

Outcome report(std::vector<std::string> args, const std::string& input = "",
               const std::string& directory = kFixtures, const std::string& out_to = "") {
  args.insert(args.begin(), REPORT_BINARY);
  return run(args, input, directory, out_to);
}

// A log of `models` reports, each with a model of its own.
std::string manyModels(int models) {
  std::string log;
  for (int i = 0; i < models; ++i) {
    log += "2026/12/21 09:38:12 INFO Client iphash=" + std::to_string(i) +
           " version=1.4.2 model=m" + std::to_string(i) + "\n";
  }
  return log;
}

std::string malformedListing(const std::string& input) {
  const std::string start = "telemetry-report: " + input + ":";
  return start + "6: malformed line: no time prefix\n" + start +
         "9: malformed line: text after the model\n" + start +
         "10: malformed line: iphash is not a 32-bit decimal\n" + start +
         "11: malformed line: version is not a text as the log writes it\n" + start +
         "19: malformed line: Docker line that is not JSON\n";
}

TEST(ReportCli, SumsUpAFileAndListsItsMalformedLines) {
  const Outcome outcome = report({"--latest", "1.4.2", "sample.log"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, readWhole(kFixtures + "/sample.table"));
  EXPECT_EQ(outcome.err, malformedListing("sample.log"));
}

TEST(ReportCli, ReadsStandardInputAndGzipFiles) {
  const std::string log = readWhole(kFixtures + "/sample.log");
  const Outcome piped = report({"--latest", "1.4.2"}, log);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, readWhole(kFixtures + "/sample.table"));
  EXPECT_EQ(piped.err, malformedListing("standard input"));

  const TempDir dir;
  const std::string gzip = dir.writeGzip("sample.log.gz", log);
  const Outcome compressed = report({"--latest", "1.4.2", "-j", "3", gzip});
  EXPECT_EQ(compressed.status, 0);
  EXPECT_EQ(compressed.out, readWhole(kFixtures + "/sample.table"));
  EXPECT_EQ(compressed.err, malformedListing(gzip));

  // Two inputs, the plain one also as "-" (named twice, read once): twice the reports, the
  // same shares.
  const Outcome both = report({"--latest", "1.4.2", "--csv", gzip, "-", "-"}, log);
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.out.find("\r\nreports,,24,\r\n"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("\r\nversion,1.4.2,14,0.583333\r\n"), std::string::npos);
  EXPECT_EQ(both.err, malformedListing(gzip) + malformedListing("standard input"));
}

// Standard input left part way through a file by the process before is read from there on.
TEST(ReportCli, ReadsStandardInputFromWhereItStands) {
  const std::string line = "2026/12/21 09:38:12 INFO Client iphash=1 version=1.4.2 model=base\n";
  const Outcome outcome = run(
      {"sh", "-c", std::string("read -r first; read -r second; exec ") + REPORT_BINARY + " --csv"},
      line + line + line);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("\r\nreports,,1,\r\n"), std::string::npos) << outcome.out;
}

// A run that read nothing it could trust says so by its status, after writing its outputs.
TEST(ReportCli, ExitsWithStatusThreeWhenTheLinesAreMostlyMalformed) {
  const TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
  } cases[] = {
      {{}, "2026/12/21 09:38:12 INFO Client iphash=x version=1 model=m\nnot the log\n", 3},
      {{}, "2026/12/21 09:38:12 INFO Starting server at http://localhost:9999\n", 0},
      {{}, "", 0},
      {{"sample.log"}, "", 0},
      {{"--max-malformed", "0.2", "sample.log"}, "", 3},
      {{"--max-malformed", "0.25", "sample.log"}, "", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--prometheus", dir.path("t.prom")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = report(args, c.input);
    SCOPED_TRACE(c.input + (c.args.empty() ? "" : c.args.back()));
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_FALSE(readWhole(dir.path("t.prom")).empty());
    if (c.status == 3) {
      EXPECT_NE(outcome.err.find(" lines are malformed"), std::string::npos);
    }
    std::filesystem::remove(dir.path("t.prom"));
  }
}

// Among rotated logs, one that cannot be read is reported and skipped when asked to keep
// going: the outputs are written and the status still tells.
TEST(ReportCli, KeepsGoingPastAnInputItCannotRead) {
  const TempDir dir;
  const std::string cut = dir.write("cut.log.gz", std::string("\x1f\x8b\x08\x00", 4));
  for (const std::string& bad : {dir.path("missing.log"), cut}) {
    SCOPED_TRACE(bad);
    const Outcome stopped = report({"--csv", bad, "sample.log"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.out, "");
    const Outcome kept = report({"--csv", "--keep-going", bad, "sample.log"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.out.find("\r\nreports,,12,\r\n"), std::string::npos) << kept.out;
    EXPECT_NE(kept.err.find("telemetry-report: cannot "), std::string::npos) << kept.err;
  }
}

TEST(ReportCli, WritesEachFormat) {
  EXPECT_EQ(report({"--latest", "1.4.2", "--csv", "sample.log"}).out,
            readWhole(kFixtures + "/sample.csv"));
  EXPECT_EQ(report({"--latest", "1.4.2", "--json", "sample.log"}).out,
            readWhole(kFixtures + "/sample.json"));
  const TempDir dir;
  const Outcome files = report({"--latest", "1.4.2", "-q", "--prometheus", dir.path("t.prom"),
                                "--html", dir.path("t.html"), "sample.log"});
  EXPECT_EQ(files.status, 0);
  EXPECT_EQ(files.out, "");
  EXPECT_EQ(readWhole(dir.path("t.prom")), readWhole(kFixtures + "/sample.prom"));
  EXPECT_TRUE(readWhole(dir.path("t.html")).starts_with("<!DOCTYPE html>"));
  const Outcome hours = report({"--by", "hour", "sample.log"});
  EXPECT_NE(hours.out.find("\nhour                                  reports\n"
                           "2026/12/21 09:00                            3\n"),
            std::string::npos)
      << hours.out;
}

TEST(ReportCli, ReadsTheLatestVersionAsTheServiceDoes) {
  const TempDir dir;
  const Outcome with_feed =
      report({"--version-file", dir.write("version.txt", "1.4.2\n"), "sample.log"});
  EXPECT_EQ(with_feed.out, readWhole(kFixtures + "/sample.table"));
  // Less its final byte, whatever it is.
  const Outcome without = report({"--version-file", dir.write("v2", "1.4.2"), "sample.log"});
  EXPECT_NE(without.out.find("\noutdated     12  100.0% against latest version 1.4.\n"),
            std::string::npos)
      << without.out;
  const Outcome missing = report({"--version-file", dir.path("none"), "sample.log"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "telemetry-report: cannot read " + dir.path("none") + "\n");
}

TEST(ReportCli, FailsClearlyOnInputsItCannotRead) {
  const Outcome missing = report({"sample.log", "missing.log"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "telemetry-report: cannot open missing.log: No such file or directory\n");
  const Outcome directory = report({"."});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "telemetry-report: cannot read .: Is a directory\n");
  const Outcome output = report({"-q", "--html", "/nonexistent/report.html", "sample.log"});
  EXPECT_EQ(output.status, 1);
  EXPECT_NE(output.err.find("telemetry-report: cannot create a temporary file for "
                            "/nonexistent/report.html: No such file or directory\n"),
            std::string::npos)
      << output.err;
}

// Whatever its format and length, output that cannot be written whole fails the run.
TEST(ReportCli, FailsWhenStandardOutputCannotBeWritten) {
  const std::string many = manyModels(300);
  for (const std::string format : {"--json", "--csv", "--by=day"}) {
    for (const std::string* log : {&many, static_cast<const std::string*>(nullptr)}) {
      SCOPED_TRACE(format + (log != nullptr ? " long" : " short"));
      const Outcome outcome = log != nullptr
                                  ? report({format}, *log, kFixtures, "/dev/full")
                                  : report({format, "sample.log"}, "", kFixtures, "/dev/full");
      EXPECT_EQ(outcome.status, 1);
      EXPECT_NE(outcome.err.find("telemetry-report: cannot write standard output: No space left "
                                 "on device\n"),
                std::string::npos)
          << outcome.err;
    }
  }
  const TempDir dir;
  const Outcome page =
      report({"-q", "--html", "-", kFixtures + "/sample.log"}, "", dir.path(""), "/dev/full");
  EXPECT_EQ(page.status, 1);
}

// Clients choose the model texts: many of them, or a long one, keep the table, the page and
// the Prometheus file bounded by default, and --json and --top 0 still give them all.
TEST(ReportCli, BoundsWhatClientsChooseByDefault) {
  const std::string log = manyModels(300) + "2026/12/21 09:38:12 INFO Client iphash=1 " +
                          "version=1.4.2 model=" + std::string(40000, 'm') + "\n";
  const TempDir dir;
  const Outcome table =
      report({"--prometheus", dir.path("t.prom"), "--html", dir.path("t.html")}, log);
  EXPECT_EQ(table.status, 0) << table.err;
  std::size_t widest = 0;
  for (std::size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1)
    widest = std::max(widest, end - at);
  EXPECT_LT(widest, 100u);
  EXPECT_NE(table.out.find("\n(276 other models)"), std::string::npos) << table.out;
  const std::string prom = readWhole(dir.path("t.prom"));
  std::size_t series = 0;
  for (std::size_t at = prom.find("\ntelemetry_"); at != std::string::npos;
       at = prom.find("\ntelemetry_", at + 1))
    ++series;
  EXPECT_LT(series, 40u) << prom;
  EXPECT_LT(readWhole(dir.path("t.html")).size(), 20000u);
  const Outcome json = report({"--json"}, log);
  EXPECT_NE(json.out.find("\"model\": \"" + std::string(40000, 'm') + "\""), std::string::npos);
  EXPECT_NE(json.out.find("\"model\": \"m299\""), std::string::npos);
  const Outcome all = report({"--top", "0"}, log);
  EXPECT_NE(all.out.find("\nm299 "), std::string::npos);
  EXPECT_EQ(all.out.find("other models"), std::string::npos);
}

// The fixture's reports run from 2026/12/21 09:38:12 to 2026/12/24 23:59:59.
TEST(ReportCli, CountsTheReportsOfATimeRangeVersionOrModel) {
  const struct {
    std::vector<std::string> args;
    std::string reports;
  } cases[] = {
      {{"--since", "2026/12/22"}, "7"},
      {{"--until", "2026/12/22"}, "5"},
      {{"--since", "2026/12/21 10:00", "--until", "2026/12/22 09:00"}, "5"},
      {{"--since", "24h"}, "2"},
      {{"--since", "4d"}, "12"},
      {{"--match-version", "1.3.0"}, "3"},
      {{"--match-model", "large v2"}, "3"},
      {{"--match-model", "large v2", "--match-version", "1.3.0"}, "2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--csv", "sample.log"});
    const Outcome outcome = report(args);
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("\r\nreports,," + c.reports + ",\r\n"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("\r\nleft out reports,,"), std::string::npos);
  }
  // A span counts back from the last record of a plain file: a pipe has none.
  const Outcome piped =
      run({"sh", "-c", std::string("cat sample.log | exec ") + REPORT_BINARY + " --since 24h"});
  EXPECT_EQ(piped.status, 2);
  EXPECT_NE(piped.err.find("needs a plain log file"), std::string::npos) << piped.err;
  EXPECT_EQ(report({"--since", "yesterday", "sample.log"}).status, 2);
}

std::string clientLines(int from, int to) {
  std::string lines;
  for (int i = from; i <= to; ++i) {
    lines += "2026/12/21 09:38:12 INFO Client iphash=" + std::to_string(i) +
             " version=1.4.2 model=m" + std::to_string(i) + "\n";
  }
  return lines;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Waits until the Prometheus file counts `reports`; false after ten seconds.
bool waitForReports(const std::string& prom, int reports) {
  const std::string sample = "\ntelemetry_report_reports " + std::to_string(reports) + "\n";
  for (int i = 0; i < 1000; ++i) {
    if (readWhole(prom).find(sample) != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// A log written, renamed away and replaced, then truncated under the follower: every record
// is counted once, and a signal ends the run after the outputs are written once more.
TEST(ReportCli, FollowsALogAcrossItsRotations) {
  const TempDir dir;
  const std::string log = dir.write("t.log", clientLines(1, 100));
  const std::string prom = dir.path("t.prom");
  const std::string out = dir.path("out.csv");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, STDOUT_FILENO);
    ::execl(REPORT_BINARY, REPORT_BINARY, "--follow", "--interval", "0.05", "--csv", "--prometheus",
            prom.c_str(), log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_TRUE(waitForReports(prom, 100));
  append(log, clientLines(101, 200));
  EXPECT_TRUE(waitForReports(prom, 200));
  // Renamed away, written to a little more, and a new file in its place.
  std::filesystem::rename(log, log + ".1");
  append(log + ".1", clientLines(201, 250));
  append(log, clientLines(251, 300));
  EXPECT_TRUE(waitForReports(prom, 300));
  // Copied and truncated, then written to again.
  std::filesystem::copy_file(log, log + ".2");
  std::filesystem::resize_file(log, 0);
  append(log, clientLines(301, 310));
  EXPECT_TRUE(waitForReports(prom, 310));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string csv = readWhole(out);
  EXPECT_NE(csv.find("\r\nreports,,310,\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\nconnections,,310,\r\n"), std::string::npos);
  for (int i = 1; i <= 310; ++i) {
    EXPECT_NE(csv.find("\r\nmodel,m" + std::to_string(i) + ",1,"), std::string::npos) << i;
  }
}

TEST(ReportCli, WritesThePageToStandardOutputForADash) {
  const TempDir dir;
  const Outcome page = report({"-q", "--html", "-", kFixtures + "/sample.log"}, "", dir.path(""));
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with("<!DOCTYPE html>")) << page.out.substr(0, 100);
  EXPECT_FALSE(std::filesystem::exists(dir.path("-")));
}

TEST(ReportCli, AnswersHelpVersionAndWrongUse) {
  const Outcome help = report({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"connections, not clients",
                           "--latest",
                           "--version-file",
                           "--by",
                           "--csv",
                           "--json",
                           "--html",
                           "--prometheus",
                           "--jobs",
                           "gzip",
                           "for a formula",
                           "--max-malformed",
                           "status 3",
                           "--keep-going",
                           "--top",
                           "Default: 25",
                           "--since",
                           "--until",
                           "--match-version",
                           "--match-model",
                           "--follow",
                           "--interval"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const Outcome version = report({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "telemetry-report " TELEMETRY_VERSION "\n");
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--by", "week"},
                                                {"--csv", "--json"},
                                                {"--frobnicate"},
                                                {"--latest", "1", "--version-file", "v"},
                                                {"--jobs", "0"}}) {
    const Outcome outcome = report(wrong);
    EXPECT_EQ(outcome.status, 2) << wrong.front();
    EXPECT_FALSE(outcome.err.empty());
    EXPECT_EQ(outcome.out, "");
  }
}

// The page as a browser draws it: the bars and the line show in their colours.
TEST(ReportCli, PageDrawsItsChartsInABrowser) {
  const TempDir dir;
  ASSERT_EQ(
      report({"-q", "--latest", "1.4.2", "--html", dir.path("report.html"), "sample.log"}).status,
      0);
  const std::string browser = "chromium";
  const Outcome start = run({"timeout", "60", browser, "--headless", "--no-sandbox", "--version"});
  if (start.status != 0) {
    GTEST_SKIP() << browser << " cannot start (status " << start.status << "): " << start.err;
  }
  const Outcome shot =
      run({"timeout", "90", browser, "--headless", "--no-sandbox", "--disable-gpu",
           "--hide-scrollbars", "--user-data-dir=" + dir.path("profile"), "--window-size=1000,1400",
           "--screenshot=" + dir.path("shot.png"), "file://" + dir.path("report.html")},
          "", dir.path(""));
  const std::string png = readWhole(dir.path("shot.png"));
  ASSERT_FALSE(png.empty()) << "no screenshot (status " << shot.status << "): " << shot.err;
  const std::optional<testing_support::Image> image = testing_support::decodePng(png);
  ASSERT_TRUE(image) << "not a PNG of 8-bit RGB";
  const auto near = [](const testing_support::Rgb& p, int r, int g, int b) {
    return std::abs(p.r - r) <= 12 && std::abs(p.g - g) <= 12 && std::abs(p.b - b) <= 12;
  };
  std::size_t ink = 0, bars = 0, line = 0;
  for (const testing_support::Rgb& pixel : image->pixels) {
    if (!near(pixel, 255, 255, 255)) ++ink;
    if (near(pixel, 0x4e, 0x79, 0xa7)) ++bars;
    if (near(pixel, 0xe1, 0x57, 0x59)) ++line;
  }
  EXPECT_GT(ink, image->pixels.size() / 50) << "the page is blank";
  EXPECT_GT(bars, 5000u) << "the version bars are missing";
  EXPECT_GT(line, 500u) << "the line of reports over time is missing";
}

}  // namespace
}  // namespace telemetry::log_report
