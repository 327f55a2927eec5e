// The telemetry-report binary as an operator runs it: arguments, standard input, output,
// errors and exit status; and its HTML page drawn by a real browser.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/report/tests/png.hpp"
#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::log_report {
namespace {

using testing_support::append;
using testing_support::clientLines;
using testing_support::readWhole;
using testing_support::TempDir;

const std::string kFixtures = REPORT_FIXTURES;

// Whether this build, and so the binary beside it, runs under a sanitizer, whose shadow memory
// no bound of the tool's covers (GCC says so with its own macros, clang through __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

struct Outcome {
  int status = -1;  // the exit status, or -1 when the process did not exit by itself
  std::string out;
  std::string err;
  long peak_kib = 0;  // the most memory the process held at once
};

// Replaces the process with `argv`, in a child just forked.
[[noreturn]] void execute(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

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
    execute(argv);
  }
  int wait_status = 0;
  struct rusage usage {};
  ::wait4(pid, &wait_status, 0, &usage);
  Outcome outcome;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  outcome.peak_kib = usage.ru_maxrss;
  if (out_to.empty()) outcome.out = readWhole(out);
  outcome.err = readWhole(err);
  return outcome;
}

// Runs the report binary with `args`. They are taken by value, so putting the program's name in
// front leaves the caller's list as it was.
Outcome report(std::vector<std::string> args, const std::string& input = "",
               const std::string& directory = kFixtures, const std::string& out_to = "") {
  args.insert(args.begin(), REPORT_BINARY);
  return run(args, input, directory, out_to);
}

// A log of `models` reports, each with a model of its own.
std::string manyModels(int models) {
  // The iphash differs from line to line as well, so the log has as many connections as models.
  std::string log;
  for (int i = 0; i < models; ++i) {
    log += "2026/12/21 09:38:12 INFO Client iphash=" + std::to_string(i) +
           " version=1.4.2 model=m" + std::to_string(i) + "\n";
  }
  return log;
}

// The whole error output expected for sample.log, whose five malformed lines must be listed in
// line order. `input` is the name the binary gives the log, which is a path or "standard input".
std::string malformedListing(const std::string& input) {
  const std::string start = "telemetry-report: " + input + ":";
  return start + "6: malformed line: no time prefix\n" + start +
         "9: malformed line: text after the model\n" + start +
         "10: malformed line: iphash is not a 32-bit decimal\n" + start +
         "11: malformed line: version is not a text as the log writes it\n" + start +
         "19: malformed line: Docker line that is not JSON\n";
}

// Malformed lines alone do not fail a run: five of the fixture's 20 lines are malformed, and the
// status is still 0.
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
  EXPECT_NE(both.out.find("\r\nreports,,24,,,\r\n"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("\r\nversion,1.4.2,14,0.583333,,\r\n"), std::string::npos);
  EXPECT_EQ(both.err, malformedListing(gzip) + malformedListing("standard input"));
}

// A log that a writer keeping its offset went on with after a truncation starts with a hole of
// zero bytes: the log reads as without it, and a note tells of the hole.
TEST(ReportCli, ReadsPastAHoleOfZeroBytesAndSaysSo) {
  const TempDir dir;
  const std::string path =
      dir.write("holed.log", std::string(8192, '\0') + readWhole(kFixtures + "/sample.log"));
  const Outcome outcome = report({"--latest", "1.4.2", path});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, readWhole(kFixtures + "/sample.table"));
  EXPECT_EQ(outcome.err, "telemetry-report: " + path +
                             " holds 8192 zero bytes at the start of lines, the first at line 1: "
                             "nothing was written there (truncated under a writer that kept its "
                             "offset, or a crash before the data reached the disk), so they are "
                             "skipped\n" +
                             malformedListing(path));
}

// Standard input left part way through a file by the process before is read from there on.
TEST(ReportCli, ReadsStandardInputFromWhereItStands) {
  const std::string line = "2026/12/21 09:38:12 INFO Client iphash=1 version=1.4.2 model=base\n";
  const Outcome outcome = run(
      {"sh", "-c", std::string("read -r first; read -r second; exec ") + REPORT_BINARY + " --csv"},
      line + line + line);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("\r\nreports,,1,,,\r\n"), std::string::npos) << outcome.out;
}

// A run that read nothing it could trust says so by its status, after writing its outputs.
TEST(ReportCli, ExitsWithStatusThreeWhenTheLinesAreMostlyMalformed) {
  const TempDir dir;
  // In the first case both lines are malformed. A lone line of another kind, or no line at all, is
  // no failure. In sample.log 5 of 20 lines are malformed, a share of 0.25: that is over a limit
  // of 0.2, but only reaches a limit of 0.25, which still passes.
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
    // The file must be written whatever the status is, also for an empty input.
    EXPECT_FALSE(readWhole(dir.path("t.prom")).empty());
    if (c.status == 3) {
      EXPECT_NE(outcome.err.find(" lines are malformed"), std::string::npos);
    }
    // Otherwise the next case could pass on the file that this one wrote.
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
    EXPECT_NE(kept.out.find("\r\nreports,,12,,,\r\n"), std::string::npos) << kept.out;
    EXPECT_NE(kept.err.find("telemetry-report: cannot "), std::string::npos) << kept.err;
  }
}

TEST(ReportCli, WritesEachFormat) {
  // The Prometheus file gives the last record's time as the machine's zone takes it.
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(report({"--latest", "1.4.2", "--csv", "sample.log"}).out,
            readWhole(kFixtures + "/sample.csv"));
  EXPECT_EQ(report({"--latest", "1.4.2", "--json", "sample.log"}).out,
            readWhole(kFixtures + "/sample.json"));
  EXPECT_EQ(report({"--latest", "1.4.2", "--jsonl", "sample.log"}).out,
            readWhole(kFixtures + "/sample.jsonl"));
  const TempDir dir;
  const Outcome files = report({"--latest", "1.4.2", "-q", "--prometheus", dir.path("t.prom"),
                                "--html", dir.path("t.html"), "sample.log"});
  EXPECT_EQ(files.status, 0);
  EXPECT_EQ(files.out, "");
  EXPECT_EQ(readWhole(dir.path("t.prom")), readWhole(kFixtures + "/sample.prom"));
  EXPECT_TRUE(readWhole(dir.path("t.html")).starts_with("<!DOCTYPE html>"));
  const Outcome hours = report({"--by", "hour", "sample.log"});
  EXPECT_NE(
      hours.out.find("\nhour                                  reports   1.4.2  1.3.0     \"\"  "
                     "2.0.0-rc1\n2026/12/21 09:00                            3   66.7%  33.3%"
                     "   0.0%       0.0%\n"),
      std::string::npos)
      << hours.out;
}

// The file's last byte is dropped without a look at what it is, so the file is expected to end in
// a line feed.
TEST(ReportCli, ReadsTheLatestVersionAsTheServiceDoes) {
  const TempDir dir;
  const Outcome with_feed =
      report({"--version-file", dir.write("version.txt", "1.4.2\n"), "sample.log"});
  EXPECT_EQ(with_feed.out, readWhole(kFixtures + "/sample.table"));
  // Less its final byte, whatever it is.
  const Outcome without = report({"--version-file", dir.write("v2", "1.4.2"), "sample.log"});
  // "1.4.2" without a line feed is read as "1.4.", which equals no version in the log. All 12
  // reports then count as outdated.
  EXPECT_NE(without.out.find("\noutdated     12  100.0% against latest version 1.4.\n"),
            std::string::npos)
      << without.out;
  const Outcome missing = report({"--version-file", dir.path("none"), "sample.log"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "telemetry-report: cannot read " + dir.path("none") + "\n");
}

TEST(ReportCli, FailsClearlyOnInputsItCannotRead) {
  // The readable file comes first here, and still nothing of it may be printed once the second one
  // fails.
  const Outcome missing = report({"sample.log", "missing.log"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "telemetry-report: cannot open missing.log: No such file or directory\n");
  // A directory can be opened for reading and fails only at the first read, hence "cannot read"
  // here and "cannot open" above.
  const Outcome directory = report({"."});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "telemetry-report: cannot read .: Is a directory\n");
  // The page goes to a temporary file first, so a missing directory shows up when that file is
  // created.
  const Outcome output = report({"-q", "--html", "/nonexistent/report.html", "sample.log"});
  EXPECT_EQ(output.status, 1);
  EXPECT_NE(output.err.find("telemetry-report: cannot create a temporary file for "
                            "/nonexistent/report.html: No such file or directory\n"),
            std::string::npos)
      << output.err;
}

// Whatever its format and length, output that cannot be written whole fails the run.
TEST(ReportCli, FailsWhenStandardOutputCannotBeWritten) {
  // /dev/full can be opened, but writing to it fails for lack of space. The long output can fail
  // while it is being written. A short one may fit in a buffer and fail only when that is flushed,
  // so both lengths are tried with each format.
  const std::string many = manyModels(300);
  for (const std::string format : {"--json", "--csv", "--by=day"}) {
    // The null pointer stands for the short case, which reads sample.log instead of a generated
    // log.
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
  // The page on standard output is held to the same rule. This run starts in another directory, so
  // the log is named by its full path.
  const Outcome page =
      report({"-q", "--html", "-", kFixtures + "/sample.log"}, "", dir.path(""), "/dev/full");
  EXPECT_EQ(page.status, 1);
}

// Clients choose the model texts: many of them, or a long one, keep the table, the page and
// the Prometheus file bounded by default, and --json and --top 0 still give them all.
TEST(ReportCli, BoundsWhatClientsChooseByDefault) {
  // 301 models in all: m0 to m299 and one of 40000 bytes. The default of 25 rows leaves 276 to be
  // summed up as the others.
  const std::string log = manyModels(300) + "2026/12/21 09:38:12 INFO Client iphash=1 " +
                          "version=1.4.2 model=" + std::string(40000, 'm') + "\n";
  const TempDir dir;
  const Outcome table =
      report({"--prometheus", dir.path("t.prom"), "--html", dir.path("t.html")}, log);
  EXPECT_EQ(table.status, 0) << table.err;
  std::size_t widest = 0;
  // Measures each line in bytes up to its line feed. `end` gets its value in the condition, before
  // the body or the step uses it.
  for (std::size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1)
    widest = std::max(widest, end - at);
  EXPECT_LT(widest, 100u);
  EXPECT_NE(table.out.find("\n(276 other models)"), std::string::npos) << table.out;
  const std::string prom = readWhole(dir.path("t.prom"));
  // Counts the lines that begin with the metric prefix, which leaves out comment lines because
  // they begin with #.
  std::size_t series = 0;
  for (std::size_t at = prom.find("\ntelemetry_"); at != std::string::npos;
       at = prom.find("\ntelemetry_", at + 1))
    ++series;
  EXPECT_LT(series, 40u) << prom;
  EXPECT_LT(readWhole(dir.path("t.html")).size(), 20000u);
  const Outcome json = report({"--json"}, log);
  // The JSON keeps the long text whole and lists the models past the 25th.
  EXPECT_NE(json.out.find("\"model\": \"" + std::string(40000, 'm') + "\""), std::string::npos);
  EXPECT_NE(json.out.find("\"model\": \"m299\""), std::string::npos);
  // 0 means no limit, so there is no row for the others either.
  const Outcome all = report({"--top", "0"}, log);
  EXPECT_NE(all.out.find("\nm299 "), std::string::npos);
  EXPECT_EQ(all.out.find("other models"), std::string::npos);
}

// Clients choose the models: many distinct ones take about their own length each, and past
// the bound given the run goes on in bounded memory and says so in every output.
TEST(ReportCli, CountsManyDistinctTextsInBoundedMemory) {
  constexpr int kModels = 400000;
  const TempDir dir;
  const std::string log = dir.write("many.log", manyModels(kModels));
  const Outcome exact = report({"--csv", "--top", "1", "-j", "4", log});
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_NE(exact.out.find("\r\nconnections,,400000,"), std::string::npos) << exact.out;
  EXPECT_NE(exact.out.find("\r\nother models,399999,399999,"), std::string::npos);
  EXPECT_EQ(exact.out.find("estimate"), std::string::npos);
  // The log itself is mapped, and read a block of 8 MB a job at a time.
  if (!kSanitized) {
    EXPECT_LT(exact.peak_kib, 80 << 10) << "about the texts' length and 40 bytes each";
  }
  const Outcome bounded =
      report({"-j", "4", "--memory", "4M", "--json", "--prometheus", dir.path("t.prom"), log});
  EXPECT_EQ(bounded.status, 0) << bounded.err;
  if (!kSanitized) {
    EXPECT_LT(bounded.peak_kib, exact.peak_kib);
  }
  EXPECT_NE(bounded.out.find("\"count_error\": "), std::string::npos);
  EXPECT_NE(bounded.out.find("\"connections_estimated\": true"), std::string::npos);
  EXPECT_NE(readWhole(dir.path("t.prom")).find("\ntelemetry_report_count_error "),
            std::string::npos);
  const Outcome table = report({"--memory", "4M", log});
  EXPECT_NE(table.out.find("\nestimates "), std::string::npos);
  EXPECT_NE(table.out.find("\n(at least "), std::string::npos) << "texts were let go";
  EXPECT_EQ(report({"--memory", "lots", log}).status, 2);
}

// The reports of each version in each day, as the CSV gives them, against the same counts
// kept while the log was written: every cell, and each day's outdated share.
TEST(ReportCli, CountsEachVersionInEachPeriod) {
  std::map<std::pair<std::string, std::string>, int> written;  // day, version
  std::map<std::string, int> by_day, outdated;
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    const int day = 1 + (i * 7) % 12;
    // Clients move to the new versions as the days go on; a long tail of versions besides, more
    // than have a place of their own in the counts of an hour.
    const int version = i % 5 == 0 ? 100 + i % 97 : (i % 9 + day) / 3;
    char line[160];
    std::snprintf(line, sizeof line,
                  "2026/12/%02d 10:%02d:00 INFO Client iphash=%d version=1.%d model=m\n", day,
                  i % 60, i, version);
    log += line;
    char day_text[16];
    std::snprintf(day_text, sizeof day_text, "2026/12/%02d", day);
    ++written[{day_text, "1." + std::to_string(version)}];
    ++by_day[day_text];
    if (version != 6) ++outdated[day_text];
  }
  const Outcome outcome = report({"--csv", "--latest", "1.6"}, log);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::map<std::pair<std::string, std::string>, int> counted;
  std::map<std::string, int> counted_outdated;
  std::string day;
  std::istringstream rows(outcome.out);
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    std::istringstream fields(row.substr(0, row.size() - 1));  // less its carriage return
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    if (cells.size() != 6) continue;
    if (cells[0] == "day") day = cells[1];
    if (cells[0] == "version by day") counted[{day, cells[1]}] += std::stoi(cells[2]);
    if (cells[0] == "outdated by day") counted_outdated[day] = std::stoi(cells[2]);
    if (cells[0] == "day") {
      EXPECT_EQ(cells[4],
                day.substr(0, 4) + "-" + day.substr(5, 2) + "-" + day.substr(8, 2) + "T00:00:00");
    }
  }
  EXPECT_EQ(counted, written);
  EXPECT_EQ(counted_outdated, outdated);
  // The table shows five versions, the latest first, and the others in one column.
  const Outcome table = report({"--latest", "1.6"}, log);
  EXPECT_NE(table.out.find("\nday         reports  outdated    1.6    1."), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("  other\n"), std::string::npos);
}

// An alert ends the run with status 4 once every output is written; a log whose last record is
// recent does not alert for silence.
TEST(ReportCli, ExitsWithStatusFourOnAnAlert) {
  const TempDir dir;
  const Outcome outdated = report({"--latest", "1.3.0", "--alert-outdated", "0.5", "--prometheus",
                                   dir.path("t.prom"), "sample.log"});
  EXPECT_EQ(outdated.status, 4) << outdated.err;
  EXPECT_NE(outdated.err.find("telemetry-report: alert, outdated: 100.0% of 2026/12/24"),
            std::string::npos)
      << outdated.err;
  EXPECT_NE(readWhole(dir.path("t.prom")).find("telemetry_report_alert{alert=\"outdated\"} 1"),
            std::string::npos);
  EXPECT_EQ(report({"--latest", "1.4.2", "--alert-outdated", "0.5", "sample.log"}).status, 0);
  EXPECT_EQ(report({"--alert-outdated", "0.5", "sample.log"}).status, 2) << "no latest version";
  EXPECT_EQ(report({"--alert-silent", "1h", "sample.log"}).status, 4) << "the fixture is old";
  EXPECT_EQ(report({"--alert-silent", "1h"}, "").status, 4) << "no record at all";
  EXPECT_EQ(report({"--alert-silent", "yesterday", "sample.log"}).status, 2);
  char now[32];
  const std::time_t clock = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y/%m/%d %H:%M:%S", std::localtime(&clock));
  const Outcome recent = report({"--alert-silent", "1h"},
                                std::string(now) + " INFO Client iphash=1 version=1 model=m\n");
  EXPECT_EQ(recent.status, 0) << recent.err;
}

// A range and the same range earlier, side by side: this day against the one before.
TEST(ReportCli, CountsARangeBesideTheSameRangeEarlier) {
  const Outcome day = report({"--since", "2026/12/22", "--until", "2026/12/23", "--against", "1d",
                              "--latest", "1.4.2", "sample.log"});
  EXPECT_EQ(day.status, 0) << day.err;
  for (const char* row :
       {"\nearlier       5  from 2026/12/21 00:00:00 up to 2026/12/22 00:00:00; 40.0% outdated\n",
        "\nversion             reports  share  earlier  share\n"
        "1.3.0                     2  40.0%        1  20.0%\n"
        "1.4.2                     2  40.0%        3  60.0%\n"
        "2.0.0-rc1                 1  20.0%        0   0.0%\n"
        "(1 other versions)        0   0.0%        1  20.0%\n"}) {
    EXPECT_NE(day.out.find(row), std::string::npos) << day.out;
  }
  const Outcome json = report({"--since", "2026/12/22", "--until", "2026/12/23", "--against", "1d",
                               "--json", "sample.log"});
  EXPECT_NE(json.out.find("\"earlier\": {\"start\": \"2026-12-21T00:00:00\", \"end\": "
                          "\"2026-12-22T00:00:00\", \"reports\": 5,"),
            std::string::npos)
      << json.out;
  // A span counts up to the last record; the range before stops where this one starts.
  const Outcome span = report({"--since", "1d", "--against", "3d", "--csv", "sample.log"});
  EXPECT_NE(span.out.find("\r\nearlier reports,,5,,2026-12-20T23:59:59,2026-12-22T00:00:00\r\n"),
            std::string::npos)
      << span.out;
  const Outcome next = report({"--since", "1d", "--against", "1d", "--csv", "sample.log"});
  EXPECT_NE(next.out.find("\r\nearlier reports,,0,,2026-12-22T23:59:59,2026-12-23T23:59:59\r\n"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(report({"--against", "1d", "sample.log"}).status, 2) << "no range to set beside";
  EXPECT_EQ(report({"--since", "1d", "--against", "1d"}, "").status, 2) << "no last record";
  EXPECT_EQ(report({"--follow", "--since", "1d", "--against", "1d", "sample.log"}).status, 2);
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
    EXPECT_NE(outcome.out.find("\r\nreports,," + c.reports + ",,,\r\n"), std::string::npos)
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

// Waits until the Prometheus file counts `reports`; false after ten seconds.
bool waitForReports(const std::string& prom, int reports) {
  // The line feeds on both sides make this match a whole line: a wait for 30 reports does not end
  // at 300.
  const std::string sample = "\ntelemetry_report_reports " + std::to_string(reports) + "\n";
  for (int i = 0; i < 1000; ++i) {
    if (readWhole(prom).find(sample) != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// telemetry-report --follow, looking every 50 ms, running beside the test with its standard
// output and error in files; stop() ends it as SIGTERM from an operator or a unit would.
class Follower {
 public:
  explicit Follower(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {REPORT_BINARY, "--follow", "--interval", "0.05"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out_fd < 0 || err_fd < 0) ::_exit(126);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      execute(argv);
    }
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  // A test that fails before stop() leaves no follower running.
  ~Follower() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Looks without reaping it, so that stop() still gets its status.
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Ends it with SIGTERM; its exit status, or -1 when it did not exit by itself.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return readWhole(out_); }
  std::string err() const { return readWhole(err_); }

 private:
  const TempDir io_;
  const std::string out_ = io_.path("out");
  const std::string err_ = io_.path("err");
  pid_t pid_ = -1;
};

// A log written, renamed away and replaced, then truncated under the follower: every record
// is counted once, and a signal ends the run after the outputs are written once more.
TEST(ReportCli, FollowsALogAcrossItsRotations) {
  const TempDir dir;
  const std::string log = dir.write("t.log", clientLines(1, 100));
  const std::string prom = dir.path("t.prom");
  Follower follower({"--csv", "--prometheus", prom, log});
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
  EXPECT_EQ(follower.stop(), 0);
  const std::string csv = follower.out();
  EXPECT_NE(csv.find("\r\nreports,,310,,,\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\nconnections,,310,,,\r\n"), std::string::npos);
  for (int i = 1; i <= 310; ++i) {
    EXPECT_NE(csv.find("\r\nmodel,m" + std::to_string(i) + ",1,"), std::string::npos) << i;
  }
}

// An output on an input would replace the log, and two outputs on one file or on standard
// output would leave one of them lost: refused before anything is read.
TEST(ReportCli, RefusesOutputsOnAnInputOrOnEachOther) {
  const TempDir dir;
  const std::string log = readWhole(kFixtures + "/sample.log");
  const std::string in = dir.write("in.log", log);
  ASSERT_EQ(::symlink(in.c_str(), dir.path("link.log").c_str()), 0);
  const std::vector<std::string> wrong[] = {
      {"--html", in, in},
      {"--prometheus", dir.path("link.log"), in},
      {"--html", dir.path("./in.log"), dir.path("link.log")},
      {"--html", dir.path("x"), "--prometheus", dir.path("x"), in},
      {"-q", "--html", dir.path("y"), "--prometheus", dir.path("sub/../y"), in},
      {"--json", "--html", "-", in},
      {"-q", "--html", "-", "--prometheus", "-", in},
      {"--version-file", dir.write("v.txt", "1.4.2\n"), "-q", "--html", dir.path("v.txt"), in},
      {"--follow", "--prometheus", in, in},
  };
  std::filesystem::create_directories(dir.path("sub"));
  for (const std::vector<std::string>& args : wrong) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Bounded: a follower that is not refused would run on.
    std::vector<std::string> argv = {"timeout", "10", REPORT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome outcome = run(argv);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("telemetry-report: "), std::string::npos);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(readWhole(in), log);
    EXPECT_FALSE(std::filesystem::exists(dir.path("x")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("y")));
  }
  EXPECT_EQ(report({"-q", "--html", dir.path("x"), "--prometheus", dir.path("y"), in}).status, 0);
}

// As tail -F does, a log not made yet is waited for: the follower says so and reads it once
// it is there.
TEST(ReportCli, FollowsALogNotMadeYet) {
  const TempDir dir;
  const std::string log = dir.path("later.log");
  const std::string prom = dir.path("t.prom");
  Follower follower({"-q", "--prometheus", prom, log});
  EXPECT_TRUE(waitForReports(prom, 0));
  EXPECT_TRUE(follower.running());
  dir.write("later.log", clientLines(1, 7));
  EXPECT_TRUE(waitForReports(prom, 7));
  EXPECT_EQ(follower.stop(), 0);
  EXPECT_EQ(follower.err(), "telemetry-report: waiting for " + log + " to appear\n");
}

// Under --follow a span for --since is a window that moves on with the log, and the page
// reloads itself as often as it is written, saying as of when.
TEST(ReportCli, FollowsAWindowAndWritesAPageThatReloadsItself) {
  const TempDir dir;
  const std::string log =
      dir.write("t.log",
                "2026/12/21 08:00:00 INFO Client iphash=1 version=1.3.0 model=m\n"
                "2026/12/21 10:30:00 INFO Client iphash=2 version=1.4.2 model=m\n");
  const std::string prom = dir.path("t.prom");
  const std::string page = dir.path("t.html");
  Follower follower({"--since", "1h", "-q", "--prometheus", prom, "--html", page, log});
  EXPECT_TRUE(waitForReports(prom, 1));
  append(log, "2026/12/21 12:00:00 INFO Client iphash=3 version=1.4.2 model=m\n");
  EXPECT_TRUE(waitForReports(prom, 1)) << "10:30 is out of the window from 11:00";
  append(log, "2026/12/21 12:10:00 INFO Client iphash=4 version=1.4.2 model=m\n");
  EXPECT_TRUE(waitForReports(prom, 2));
  EXPECT_EQ(follower.stop(), 0);
  const std::string html = readWhole(page);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"1\">"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"asof\">as of "), std::string::npos);
  EXPECT_NE(html.find("the reports from 2026/12/21 11:00:00 on"), std::string::npos);
  EXPECT_EQ(report({"--follow", "--until", "1h", log}).status, 2);
}

TEST(ReportCli, WritesThePageToStandardOutputForADash) {
  const TempDir dir;
  // Starts in the temporary directory, where a file wrongly named "-" would show up.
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
                           "--interval",
                           "the first 100 listed"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const Outcome version = report({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "telemetry-report " TELEMETRY_VERSION "\n");
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--by", "week"},
                                                {"--csv", "--json"},
                                                {"--jsonl", "--json"},
                                                {"--csv", "--jsonl"},
                                                {"--frobnicate"},
                                                {"--latest", "1", "--version-file", "v"},
                                                {"--jobs", "0"},
                                                {"--top", "-1"}}) {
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
           "--hide-scrollbars", "--user-data-dir=" + dir.path("profile"), "--window-size=1000,2600",
           "--screenshot=" + dir.path("shot.png"), "file://" + dir.path("report.html")},
          "", dir.path(""));
  const std::string png = readWhole(dir.path("shot.png"));
  ASSERT_FALSE(png.empty()) << "no screenshot (status " << shot.status << "): " << shot.err;
  const std::optional<testing_support::Image> image = testing_support::decodePng(png);
  ASSERT_TRUE(image) << "not a PNG of 8-bit RGB";
  const auto near = [](const testing_support::Rgb& p, int r, int g, int b) {
    return std::abs(p.r - r) <= 12 && std::abs(p.g - g) <= 12 && std::abs(p.b - b) <= 12;
  };
  std::size_t ink = 0, bars = 0, line = 0, latest = 0;
  for (const testing_support::Rgb& pixel : image->pixels) {
    if (!near(pixel, 255, 255, 255)) ++ink;
    if (near(pixel, 0x4e, 0x79, 0xa7)) ++bars;
    if (near(pixel, 0xe1, 0x57, 0x59)) ++line;
    if (near(pixel, 0x1f, 0x5f, 0xa8)) ++latest;
  }
  EXPECT_GT(latest, 20000u) << "the latest version's share by day is missing";
  EXPECT_GT(ink, image->pixels.size() / 50) << "the page is blank";
  EXPECT_GT(bars, 5000u) << "the version bars are missing";
  EXPECT_GT(line, 500u) << "the line of reports over time is missing";
}

}  // namespace
}  // namespace telemetry::log_report
