#include "tools/report/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/block_reader.hpp"
#include "tools/report/formats.hpp"
#include "tools/report/line_scanner.hpp"
#include "tools/report/report_filter.hpp"
#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::log_report {
namespace {

using testing_support::TempDir;

// Scans the text in a single call as input 0, with first_line as the number of its first line. The
// scanner writes into the summary it was given, so the summary is declared first and outlives it.
Summary scanText(std::string_view text, std::uint64_t first_line = 1) {
  Summary summary;
  LineScanner scanner(summary);
  scanner.scan(text, {0, first_line});
  return summary;
}

// Reduces the malformed lines to number and problem, in the order the summary holds them, so that
// one comparison checks order, place and text together. The input number is dropped.
std::vector<std::pair<std::uint64_t, std::string>> listed(const Summary& summary) {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const MalformedLine& line : summary.malformed_lines)
    lines.emplace_back(line.line, line.problem);
  return lines;
}

TEST(LineScanner, JoinsPartsPerStreamAndNumbersLinesByTheirFirstPart) {
  const Summary summary = scanText(
      "2026-12-21T09:38:12Z stderr P 2026/12/21 09:38:12 INFO Client iphash=1 ver\n"
      "2026-12-21T09:38:12Z stdout F an ordinary line of another program\n"
      "2026-12-21T09:38:12Z stderr P sion=1.4.2 model=\"lar\n"
      "{\"log\":\"2026/12/21 09:38:13 INFO Client iphash=2 version=1.3.0 "
      "\",\"stream\":\"stdout\"}\n"
      "2026-12-21T09:38:12Z stderr F ge v2\"\n"
      "{\"log\":\"model=base\\n\",\"stream\":\"stdout\"}\n"
      "2026-12-21T09:38:14Z stderr P 2026/12/21 09:38:14 INFO Client iphash=3 version=1\n",
      41);
  EXPECT_EQ(summary.reports, 2u);
  EXPECT_EQ(summary.versions.countOf("1.4.2"), 1u);
  EXPECT_EQ(summary.versions.countOf("1.3.0"), 1u);
  EXPECT_EQ(summary.models.countOf("large v2"), 1u);
  EXPECT_EQ(summary.models.countOf("base"), 1u);
  EXPECT_EQ(summary.iphashes.size(), 2u);
  EXPECT_EQ(summary.other_lines, 0u);
  // The stdout line has no time prefix; the last part never ends.
  EXPECT_EQ(listed(summary),
            (std::vector<std::pair<std::uint64_t, std::string>>{
                {42, "no time prefix"}, {47, "a part of a line whose end is missing"}}));
}

TEST(LineScanner, CountsEveryLineOnceWithItsNumber) {
  const Summary summary = scanText(
      "2026/12/21 09:38:11 INFO Starting server at http://localhost:9999\n"
      "\n"
      "2026/12/21 09:38:12 INFO Client iphash=7 version=\"\" model=\"\"\n"
      "2026/12/21 09:38:12 INFO Client iphash=7 version=1 model=m x\n"
      "2026-12-21T09:38:12Z stdin F x\n"
      "2026/12/21 10:00:00 INFO Client iphash=8 version=1 model=m");
  EXPECT_EQ(summary.lines(), 6u);
  EXPECT_EQ(summary.reports, 2u);
  EXPECT_EQ(summary.other_lines, 1u);
  EXPECT_EQ(summary.malformed, 3u);
  EXPECT_EQ(listed(summary), (std::vector<std::pair<std::uint64_t, std::string>>{
                                 {2, "no time prefix"},
                                 {4, "text after the model"},
                                 {5, "CRI line whose stream is neither stdout nor stderr"}}));
  std::map<HourKey, std::uint64_t> by_hour;
  for (const auto& [hour, counts] : summary.hours) by_hour[hour] = counts.reports;
  EXPECT_EQ(by_hour, (std::map<HourKey, std::uint64_t>{{2026122109, 1}, {2026122110, 1}}));
  EXPECT_EQ(summary.last_record, secondsOf({2026, 12, 21, 10, 0, 0})) << "the block's last line";
}

// The service never writes a carriage return: one right before a line feed is dropped, in
// every format; anywhere else it is still the line's own.
TEST(LineScanner, DropsACarriageReturnBeforeTheLineFeed) {
  const Summary summary = scanText(
      "2026/12/21 09:38:12 INFO Client iphash=1 version=1.4.2 model=base\r\n"
      "2026-12-21T09:38:12Z stderr F 2026/12/21 09:38:12 INFO Client iphash=2 version=1 "
      "model=m\r\n"
      "{\"log\":\"2026/12/21 09:38:13 INFO Client iphash=3 version=1 model=m\\r\\n\","
      "\"stream\":\"stderr\"}\r\n"
      "2026/12/21 09:38:14 INFO Client iphash=4 version=1 model=m\r x\n"
      "2026/12/21 09:38:15 INFO Client iphash=5 version=1 model=m\r");
  EXPECT_EQ(summary.reports, 3u);
  EXPECT_EQ(summary.models.countOf("base"), 1u);
  EXPECT_EQ(summary.models.countOf("m"), 2u);
  EXPECT_EQ(listed(summary), (std::vector<std::pair<std::uint64_t, std::string>>{
                                 {4, "text after the model"}, {5, "text after the model"}}));
}

// A part of a line is joined only to the parts of its own format and stream: a line of
// another format between them is read by itself.
TEST(LineScanner, JoinsPartsOnlyWithinTheirFormat) {
  const Summary summary = scanText(
      "2026-12-21T09:38:12Z stderr P 2026/12/21 09:38:12 INFO Client iphash=1 version=1 mod\n"
      "{\"log\":\"2026/12/21 09:38:13 INFO Client iphash=2 version=2 model=d\\n\","
      "\"stream\":\"stderr\"}\n"
      "{\"log\":\"2026/12/21 09:38:14 INFO Client iphash=3 version=3 \",\"stream\":\"stderr\"}\n"
      "2026/12/21 09:38:15 INFO Client iphash=4 version=4 model=plain\n"
      "2026-12-21T09:38:12Z stderr F el=cri\n"
      "{\"log\":\"model=docker\\n\",\"stream\":\"stderr\"}\n");
  EXPECT_EQ(summary.reports, 4u);
  EXPECT_EQ(summary.malformed, 0u);
  for (const char* model : {"cri", "d", "docker", "plain"}) {
    EXPECT_EQ(summary.models.countOf(model), 1u) << model;
  }
}

// What operators pipe in from kubectl, Docker Compose and the journal is read like the log.
TEST(LineScanner, ReadsTheLinesOfOperatorsTools) {
  const Summary summary = scanText(
      "[pod/telemetry-7d9f/telemetry] 2026/12/21 09:38:12 INFO Client iphash=1 version=1 "
      "model=kubectl\n"
      "2026-12-21T09:38:12.123456789Z 2026/12/21 09:38:12 INFO Client iphash=2 version=1 "
      "model=timestamps\n"
      "telemetry-1  | 2026/12/21 09:38:12 INFO Client iphash=3 version=1 model=compose\n"
      "Dec 21 09:38:12 host telemetry[812]: 2026/12/21 09:38:12 INFO Client iphash=4 version=1 "
      "model=journal\n"
      "Dec 21 09:38:12 host systemd[1]: Started telemetry.service.\n");
  EXPECT_EQ(summary.reports, 4u);
  for (const char* model : {"kubectl", "timestamps", "compose", "journal"}) {
    EXPECT_EQ(summary.models.countOf(model), 1u) << model;
  }
  EXPECT_EQ(listed(summary),
            (std::vector<std::pair<std::uint64_t, std::string>>{{5, "no time prefix"}}));
}

TEST(ReportFilter, ReadsTimeBoundsAsOperatorsWriteThem) {
  const LogSeconds midnight = secondsOf({2026, 12, 21, 0, 0, 0});
  // A date gives a point in time in at, while a number with a unit gives a length in seconds in
  // before; the other member stays empty. So 7d is 604800 seconds and has no date of its own.
  const struct {
    std::string_view text;
    std::optional<LogSeconds> at;
    std::optional<LogSeconds> before;
  } valid[] = {
      {"2026/12/21", midnight, std::nullopt},
      {"2026/12/21 09:38", midnight + 9 * 3600 + 38 * 60, std::nullopt},
      {"2026/12/21 09:38:12", midnight + 9 * 3600 + 38 * 60 + 12, std::nullopt},
      {"24h", std::nullopt, 86400},
      {"7d", std::nullopt, 7 * 86400},
      {"30m", std::nullopt, 1800},
      {"90s", std::nullopt, 90},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.text);
    const std::optional<TimeBound> bound = readTimeBound(c.text);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->at, c.at);
    EXPECT_EQ(bound->before, c.before);
  }
  // Reading is strict: a bare number, a unit without a number, a sign, an unknown unit, month 13,
  // an hour of one digit and trailing text are each refused, not guessed at.
  for (const std::string_view wrong : {"2026-12-21", "24", "h", "-1h", "2026/13/01",
                                       "2026/12/21 9:38", "2026/12/21 09:38:12 x", "", "1w"}) {
    EXPECT_FALSE(readTimeBound(wrong)) << wrong;
  }
  EXPECT_EQ(secondsOf({2026, 12, 22, 0, 0, 0}) - midnight, 86400);
  // Fixes the origin of the scale: one second past midnight on 1970/01/01 is 1.
  EXPECT_EQ(secondsOf({1970, 1, 1, 0, 0, 1}), 1);
}

TEST(ReportFilter, CountsOnlyTheReportsItKeeps) {
  const std::string log =
      "2026/12/20 23:59:59 INFO Client iphash=1 version=1.4.2 model=base\n"
      "2026/12/21 00:00:00 INFO Client iphash=2 version=1.4.2 model=base\n"
      "2026/12/21 12:00:00 INFO Client iphash=3 version=1.3.0 model=base\n"
      "2026/12/21 12:00:00 INFO Client iphash=4 version=1.4.2 model=\"large v2\"\n"
      "2026/12/22 00:00:00 INFO Client iphash=5 version=1.4.2 model=base\n";
  const LogSeconds day = secondsOf({2026, 12, 21, 0, 0, 0});
  const auto none = std::nullopt;
  const struct {
    ReportFilter filter;
    std::uint64_t reports;
    std::uint64_t earlier;  // in the range beside, `against` earlier
  } cases[] = {
      {{day, none, none, none, none}, 4, 0},
      {{none, day + 86400, none, none, none}, 4, 0},
      {{day, day + 86400, none, none, none}, 3, 0},
      {{none, none, "1.3.0", none, none}, 1, 0},
      {{none, none, none, "large v2", none}, 1, 0},
      {{day, day + 86400, "1.4.2", "base", none}, 1, 0},
      // The day before, its last second in it; and never the range itself.
      {{day, day + 86400, none, none, 86400}, 3, 1},
      {{day + 43200, day + 86400 + 1, none, none, 43200}, 3, 1},
      {{day, day + 86400, "1.4.2", none, 1}, 2, 1},
  };
  for (const auto& c : cases) {
    Summary summary;
    Summary earlier;
    LineScanner scanner(summary, &c.filter, nullptr, &earlier);
    scanner.scan(log, {0, 1});
    EXPECT_EQ(summary.reports, c.reports);
    EXPECT_EQ(earlier.reports, c.earlier);
    EXPECT_EQ(summary.left_out, 5 - c.reports);
    EXPECT_EQ(summary.lines(), 5u);
  }
}

// A block ends where no split line of any format is open, so that a part is never cut from
// the rest of its line by a whole line of another format after it.
TEST(BlockEnd, EndsWhereNoPartOfAnyFormatIsOpen) {
  const std::string whole = "2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m\n";
  const std::string cri_part = "2026-12-21T09:38:12Z stderr P 2026/12/21 09:38:12 INFO x\n";
  const std::string docker_whole = "{\"log\":\"x\\n\",\"stream\":\"stderr\"}\n";
  const std::string cri_end = "2026-12-21T09:38:12Z stderr F y\n";
  const std::string cri_stdout = "2026-12-21T09:38:12Z stdout F y\n";
  // The result is the length of the text that can be handed out as a block; what lies behind it
  // has to wait for more input.
  EXPECT_EQ(blockEnd(whole + whole), 2 * whole.size());
  EXPECT_EQ(blockEnd(whole + cri_part), whole.size());
  EXPECT_EQ(blockEnd(whole + cri_part + docker_whole + whole), whole.size());
  // The final part on stdout does not end the part open on stderr, so the cut stays before the
  // open part.
  EXPECT_EQ(blockEnd(whole + cri_part + cri_stdout), whole.size());
  EXPECT_EQ(blockEnd(whole + cri_part + docker_whole + cri_end + whole),
            2 * whole.size() + cri_part.size() + docker_whole.size() + cri_end.size());
  // With a part open from the very first line there is no place to cut, and the answer is 0.
  EXPECT_EQ(blockEnd(cri_part + cri_part), 0u);
}

// A log of about `lines` lines, mostly "Client" records, some split by CRI into two parts, and
// every `malformed_every`-th one malformed; the numbers of the malformed lines go to
// `malformed`.
std::string generatedLog(std::uint64_t lines, std::uint64_t malformed_every,
                         std::vector<std::uint64_t>& malformed) {
  std::string log;
  // i is the number of the physical line about to be written, which is what makes the numbers in
  // malformed true.
  for (std::uint64_t i = 1; i <= lines; ++i) {
    const std::string n = std::to_string(i);
    if (i % malformed_every == 0) {
      log += "malformed line " + n + "\n";
      malformed.push_back(i);
    } else if (i % 7 == 0) {
      log += "2026-12-21T09:38:12Z stderr P 2026/12/21 09:38:12 INFO Client iphash=" + n;
      log += " version=1.\n2026-12-21T09:38:12Z stderr F " + std::to_string(i % 5) +
             " model=\"cri m\"\n";
      ++i;  // two lines
    } else {
      log += "2026/12/2" + std::to_string(1 + i % 3) + " 0" + std::to_string(i % 10) +
             ":00:00 INFO Client iphash=" + n + " version=1." + std::to_string(i % 5) + " model=m" +
             std::to_string(i % 11) + "\n";
    }
  }
  return log;
}

// Renders the whole summary as JSON so that two runs can be compared as strings. The input is
// named "input" whatever the path, or the plain and the gzip file would differ by name alone.
std::string summed(const std::string& path, unsigned jobs) {
  std::vector<InputFile> inputs;
  inputs.emplace_back(path);
  Progress progress(std::nullopt);
  const Summary summary = scanInputs(inputs, jobs, progress);
  return formatJson(makeView(summary, {"input"}, "1.2", Period::kHour));
}

// More than one block: every way of reading gives the same summary, with the parts of a line
// never split between two blocks, and the malformed lines listed by their true numbers.
TEST(ScanInputs, ConcurrentWorkersGiveOneSummaryWhateverTheBlocksAndCompression) {
  std::vector<std::uint64_t> malformed;
  const std::string log = generatedLog(400000, 997, malformed);
  // The two assertions keep the test meaningful: the log must span more than two blocks, and there
  // must be more malformed lines than a summary lists.
  ASSERT_GT(log.size(), 2 * BlockReader::kBlockSize);
  ASSERT_GT(malformed.size(), Summary::kMaxListed);
  const TempDir dir;
  const std::string plain = dir.write("log", log);
  const std::string gzip = dir.writeGzip("log.gz", log);
  // One worker on the plain file gives the reference that the other runs must match byte for byte.
  const std::string whole = summed(plain, 1);
  std::string listed;
  // The list must hold the first kMaxListed malformed lines by number, whichever worker meets its
  // lines first, while the count covers them all.
  for (std::size_t i = 0; i < Summary::kMaxListed; ++i) {
    listed += std::string(i == 0 ? "" : ",\n") +
              "    {\"input\": \"input\", \"line\": " + std::to_string(malformed[i]) +
              ", \"problem\": \"no time prefix\"}";
  }
  EXPECT_NE(whole.find("\"malformed_lines\": " + std::to_string(malformed.size()) + ","),
            std::string::npos);
  EXPECT_NE(whole.find("\"malformed\": [\n" + listed + "\n  ]"), std::string::npos) << whole;
  EXPECT_NE(whole.find("\"version\": \"1.4\", \"reports\": "), std::string::npos)
      << "CRI parts joined";
  EXPECT_EQ(summed(plain, 4), whole);
  EXPECT_EQ(summed(gzip, 1), whole);
  EXPECT_EQ(summed(gzip, 3), whole);
}

TEST(ScanInputs, ReadsEveryInputInOrderAndConcatenatedGzipMembersAsOne) {
  const std::string log =
      "2026/12/21 09:38:12 INFO Client iphash=1 version=1.4.2 model=base\n"
      "broken\n"
      "2026/12/21 09:38:12 INFO Client iphash=2 version=1.3.0 model=base";
  const TempDir dir;
  std::vector<InputFile> inputs;
  inputs.emplace_back(dir.writeGzip("a.gz", log + "\n", 2));
  inputs.emplace_back(dir.write("b", log));
  inputs.emplace_back(dir.write("empty", ""));
  Progress progress(std::nullopt);
  const Summary summary = scanInputs(inputs, 2, progress);
  EXPECT_EQ(summary.reports, 6u);
  EXPECT_EQ(summary.malformed, 3u);
  std::vector<std::pair<std::size_t, std::uint64_t>> places;
  for (const MalformedLine& line : summary.malformed_lines)
    places.emplace_back(line.input, line.line);
  // The gzip input holds the three lines twice and numbers them through, so its second broken line
  // is 3 + 2 = 5. The next input starts again at 1, and the empty one adds nothing.
  EXPECT_EQ(places, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 2}, {0, 5}, {1, 2}}));
}

// A file cut short under the reader (rotation by copying and truncating) ends there, with a
// note, rather than ending the process; what was read before the cut counts.
TEST(BlockReader, EndsAFileCutShortWhileItIsRead) {
  const std::string line = "2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m\n";
  std::string log;
  while (log.size() < 3 * BlockReader::kBlockSize) log += line;
  const TempDir dir;
  const std::string path = dir.write("t.log", log);
  InputFile input(path);
  EXPECT_TRUE(input.mapped()) << "a plain file is mapped";
  BlockReader reader(input, 0);
  Summary summary;
  LineScanner scanner(summary);
  Block block;
  // One block is read and counted before the cut. The file has at least three blocks' worth of
  // lines, so there is more to come when it is truncated.
  ASSERT_TRUE(reader.next(block));
  scanner.scan(block.bytes(), block.place);
  const std::uint64_t before = summary.reports;
  // Touching a mapped page beyond the new end of a file raises SIGBUS, which by default kills the
  // process; the reader has to turn this into a plain end of input.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  while (reader.next(block)) scanner.scan(block.bytes(), block.place);
  EXPECT_EQ(summary.reports, before);
  // Nothing of the lost rest may turn up as a broken line either.
  EXPECT_EQ(summary.malformed, 0u);
  ASSERT_TRUE(input.note());
  EXPECT_NE(input.note()->find(path + " was cut short to 0 bytes while it was read"),
            std::string::npos)
      << *input.note();
}

// Zero bytes at a line's start are where nothing was written: a writer that goes on at its
// offset after its file was truncated leaves a hole before its next line, and a crash can
// leave a file's last blocks allocated but unwritten. The run is skipped and tallied; one that
// ends the input is no line, one that a line feed ends is an empty line, and zeros within a
// line are the line's.
TEST(LineScanner, SkipsAndTalliesZeroBytesWhereNothingWasWritten) {
  const std::string client = "2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m\n";
  const std::string other = "2026/12/21 09:38:12 INFO Starting server\n";
  const std::string zeros = std::string(5000, '\0');
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t reports, lines, malformed, zero_bytes, first_zero_line;
  };
  const Case cases[] = {
      {"a lone zero byte", std::string(1, '\0'), 0, 0, 0, 1, 1},
      {"nothing but zeros", zeros, 0, 0, 0, 5000, 1},
      {"a hole before a line", zeros + client + std::string(100, '\0'), 1, 1, 0, 5100, 1},
      {"zeros after the last line", client + other + zeros, 1, 2, 0, 5000, 3},
      {"a hole that a line feed ends", client + std::string(2, '\0') + "\n" + client, 2, 3, 1, 2,
       2},
      {"holes before two lines", other + '\0' + client + std::string(2, '\0') + client, 2, 3, 0, 3,
       2},
      {"a line torn by zeros", "2026/12/21 09:38:12 INFO Client iphash=1 ver" + zeros, 0, 1, 1, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Summary summary = scanText(c.text, 41);
    EXPECT_EQ(summary.reports, c.reports);
    EXPECT_EQ(summary.lines(), c.lines);
    EXPECT_EQ(summary.malformed, c.malformed);
    const auto runs = summary.zero_runs.find(0);
    if (c.zero_bytes == 0) {
      EXPECT_EQ(runs, summary.zero_runs.end());
      continue;
    }
    ASSERT_NE(runs, summary.zero_runs.end());
    EXPECT_EQ(runs->second.bytes, c.zero_bytes);
    EXPECT_EQ(runs->second.first_line, 40 + c.first_zero_line);
  }
}

// Workers tally the zero bytes of blocks of one input apart: merged, they add up, and the
// first line is the earliest, whatever order the workers' counts are merged in.
TEST(Summary, MergesTheZeroBytesOfEachInput) {
  for (const bool early_first : {true, false}) {
    SCOPED_TRACE(early_first ? "early into late" : "late into early");
    Summary late;
    late.addZeroRun(0, 900, 10);
    late.addZeroRun(1, 5, 1);
    Summary early;
    early.addZeroRun(0, 7, 3);
    early.addZeroRun(2, 8, 4);
    Summary& merged = early_first ? late : early;
    merged.merge(std::move(early_first ? early : late));
    ASSERT_EQ(merged.zero_runs.size(), 3u);
    EXPECT_EQ(merged.zero_runs[0].bytes, 13u);
    EXPECT_EQ(merged.zero_runs[0].first_line, 7u);
    EXPECT_EQ(merged.zero_runs[1].first_line, 5u);
    EXPECT_EQ(merged.zero_runs[2].bytes, 4u);
    EXPECT_EQ(merged.zero_runs[2].first_line, 8u);
  }
}

// Reads `input`, the `index`th, into `summary` block by block; `between` runs after each block
// is cut and before it is scanned.
template <typename Between>
void readInto(Summary& summary, InputFile& input, std::size_t index, Between between) {
  BlockReader reader(input, index);
  LineScanner scanner(summary);
  Block block;
  while (reader.next(block)) {
    between();
    scanner.scan(block.bytes(), block.place);
  }
}

// The operator hears of the zero bytes in an input, except in one cut short while it was read:
// the zeros read there are the mapping's own past the cut, and the cut's note says what is lost.
TEST(InputNotes, TellOfZeroBytesUnlessTheInputWasCutShort) {
  const std::string line = "2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m\n";
  std::string long_log;
  while (long_log.size() < 2 * BlockReader::kBlockSize) long_log += line;
  const TempDir dir;
  const std::string holed = dir.write("holed.log", line + std::string(4096, '\0') + line);
  const std::string cut = dir.write("cut.log", long_log);
  std::vector<InputFile> inputs;
  inputs.emplace_back(holed);
  inputs.emplace_back(dir.write("clean.log", line));
  inputs.emplace_back(cut);
  Summary summary;
  for (std::size_t i = 0; i < 2; ++i) readInto(summary, inputs[i], i, [] {});
  readInto(summary, inputs[2], 2, [&] { ASSERT_EQ(::truncate(cut.c_str(), 0), 0); });
  ASSERT_TRUE(summary.zero_runs.contains(2)) << "the cut mapping reads as zeros";
  EXPECT_EQ(summary.reports, 3u);
  const std::vector<std::string> notes = inputNotes(inputs, summary);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], holed +
                          " holds 4096 zero bytes at the start of lines, the first at line 2: "
                          "nothing was written there (truncated under a writer that kept its "
                          "offset, or a crash before the data reached the disk), so they are "
                          "skipped");
  EXPECT_NE(notes[1].find(cut + " was cut short to 0 bytes while it was read"), std::string::npos)
      << notes[1];
}

// Standard input is read from where it stands, not from the start of the file behind it.
TEST(InputFile, ReadsStandardInputFromWhereItStands) {
  const TempDir dir;
  const std::string path = dir.write("in", "skipped\nread\n");
  const int saved = ::dup(STDIN_FILENO);
  const int fd = ::open(path.c_str(), O_RDONLY);
  // "skipped\n" is 8 bytes long. The position belongs to the open file that dup2 shares, so
  // standard input then stands at "read\n".
  ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);
  ::dup2(fd, STDIN_FILENO);
  std::string got(64, '\0');
  std::size_t size = 0;
  std::optional<std::uint64_t> input_size;
  {
    // The input lives in a block of its own, so that it is gone before descriptor 0 is put back.
    InputFile input("-");
    input_size = input.size();
    size = input.read(got.data(), got.size());
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(got.substr(0, size), "read\n");
  // The size is what is left to read, 13 - 8 = 5 bytes, not the size of the file.
  EXPECT_EQ(input_size, 5u);
}

TEST(InputFile, SaysWhyAnInputCannotBeRead) {
  const TempDir dir;
  const std::string missing = dir.path("missing.log");
  try {
    InputFile input(missing);
    FAIL() << "opened a missing file";
  } catch (const InputError& error) {
    EXPECT_EQ(error.text, "cannot open " + missing + ": No such file or directory");
  }
  try {
    InputFile input(dir.path(""));
    FAIL() << "opened a directory";
  } catch (const InputError& error) {
    EXPECT_NE(error.text.find("Is a directory"), std::string::npos) << error.text;
  }
  // A gzip file cut short is an error, not a short log.
  const std::string whole =
      testing_support::readWhole(dir.writeGzip("log.gz", std::string(100000, 'x')));
  std::vector<InputFile> inputs;
  // Opening the halved file succeeds, as it is outside the try block; the damage shows when the
  // data is read, and scanInputs must pass the error on to its caller.
  inputs.emplace_back(dir.write("cut.gz", std::string_view(whole).substr(0, whole.size() / 2)));
  Progress progress(std::nullopt);
  try {
    scanInputs(inputs, 1, progress);
    FAIL() << "read a gzip file cut short";
  } catch (const InputError& error) {
    EXPECT_EQ(error.text, "cannot read " + dir.path("cut.gz") + ": unexpected end of file");
  }
}

// The whole lines that zlib gives of a gzip file before it fails.
std::uint64_t wholeLinesBeforeFailure(const std::string& path) {
  gzFile file = ::gzopen(path.c_str(), "rb");
  std::string out(1 << 16, '\0');
  std::uint64_t lines = 0;
  for (int got; (got = ::gzread(file, out.data(), static_cast<unsigned>(out.size()))) > 0;)
    lines += static_cast<std::uint64_t>(std::count(out.begin(), out.begin() + got, '\n'));
  ::gzclose(file);
  return lines;
}

// A gzip file cut short (a rotation caught mid-compression, a copy cut off) still gives its
// whole lines before the cut when keeping going; the line the cut ends in is not counted.
TEST(ScanInputs, KeepsTheWholeLinesOfAGzipFileBeforeItsCut) {
  const TempDir dir;
  for (const std::size_t size : {std::size_t{100000}, 3 * BlockReader::kBlockSize}) {
    std::string log;
    for (int i = 0; log.size() < size; ++i) {
      log += "2026/12/21 09:38:12 INFO Client iphash=" + std::to_string(i) +
             " version=1.4.2 model=m" + std::to_string(i % 1000) + "\n";
    }
    const std::string whole = testing_support::readWhole(dir.writeGzip("whole.gz", log));
    const std::string cut =
        dir.write("cut.gz", std::string_view(whole).substr(0, whole.size() / 2));
    const std::uint64_t expected = wholeLinesBeforeFailure(cut);
    ASSERT_GT(expected, 0u);
    for (const unsigned jobs : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, jobs " + std::to_string(jobs));
      std::vector<InputFile> inputs;
      inputs.emplace_back(cut);
      Progress progress(std::nullopt);
      std::vector<std::string> skipped;
      const Summary summary = scanInputs(inputs, jobs, progress, &skipped);
      EXPECT_EQ(summary.reports, expected);
      EXPECT_EQ(summary.malformed, 0u) << "the line cut short is not read";
      EXPECT_EQ(skipped,
                std::vector<std::string>{"cannot read " + cut + ": unexpected end of file"});
    }
  }
}

}  // namespace
}  // namespace telemetry::log_report
