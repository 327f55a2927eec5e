#include "tools/report/follow.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::log_report {
namespace {

using testing_support::append;
using testing_support::clientLines;
using testing_support::TempDir;

// A followed file polled by the test itself, between the steps of a rotation: what each poll
// finds is fixed, not left to the timing of a follower's own polls.
class Follower {
 public:
  explicit Follower(const std::string& path) : file_(path, 0) { file_.open(); }

  // Polls, and gives the reports and malformed lines counted so far.
  std::pair<std::uint64_t, std::uint64_t> poll() {
    file_.poll(nullptr, totals_);
    const ReportView view = totals_.view({"log"}, std::nullopt, Period::kDay, false, 0, 0);
    return {view.reports, view.malformed};
  }
  std::uint64_t modelCount(const std::string& model) {
    const ReportView view = totals_.view({"log"}, std::nullopt, Period::kDay, false, 0, 0);
    for (const TextShare& share : view.models) {
      if (share.bytes == model) return share.reports;
    }
    return 0;
  }

 private:
  FollowTotals totals_;
  FollowedFile file_;
};

using Counted = std::pair<std::uint64_t, std::uint64_t>;

// Written to after the last poll, then renamed away and replaced: the next poll reads the old
// file to its end before it lets it go.
TEST(FollowedFile, ReadsARenamedFileToItsEndBeforeTheNewOne) {
  const TempDir dir;
  const std::string log = dir.write("t.log", clientLines(1, 100));
  Follower follower(log);
  EXPECT_EQ(follower.poll(), (Counted{100, 0}));
  append(log, clientLines(101, 150));
  std::filesystem::rename(log, log + ".1");
  dir.write("t.log", clientLines(151, 160));
  EXPECT_EQ(follower.poll(), (Counted{160, 0}));
  append(log + ".1", clientLines(161, 170));
  append(log, clientLines(171, 180));
  EXPECT_EQ(follower.poll(), (Counted{170, 0})) << "the renamed file was let go";
}

// A renamed file's last line without its line feed is a line of its own, not the start of
// the new file's first line.
TEST(FollowedFile, EndsTheUnfinishedLastLineOfARenamedFile) {
  const TempDir dir;
  std::string unfinished = clientLines(1, 3);
  unfinished.pop_back();
  const std::string log = dir.write("t.log", unfinished);
  Follower follower(log);
  EXPECT_EQ(follower.poll(), (Counted{2, 0})) << "the last line may go on";
  std::filesystem::rename(log, log + ".1");
  dir.write("t.log", clientLines(4, 5));
  EXPECT_EQ(follower.poll(), (Counted{5, 0}));
  EXPECT_EQ(follower.modelCount("m3"), 1u);
  EXPECT_EQ(follower.modelCount("m4"), 1u);
}

// The file in the renamed one's place is read from its start, and then from where it was read
// to: a poll after it grew counts only what it added, even where it is shorter than the old.
TEST(FollowedFile, ReadsTheNewFileFromItsOwnStart) {
  const TempDir dir;
  const std::string log = dir.write("t.log", clientLines(1, 100));
  Follower follower(log);
  EXPECT_EQ(follower.poll(), (Counted{100, 0}));
  std::filesystem::rename(log, log + ".1");
  dir.write("t.log", clientLines(101, 110));
  EXPECT_EQ(follower.poll(), (Counted{110, 0}));
  append(log, clientLines(111, 120));
  EXPECT_EQ(follower.poll(), (Counted{120, 0}));
  EXPECT_EQ(follower.poll(), (Counted{120, 0}));
}

// Copied and truncated, then written to again: read again from its start, the copy not at
// all.
TEST(FollowedFile, ReadsATruncatedFileAgainFromItsStart) {
  const TempDir dir;
  const std::string log = dir.write("t.log", clientLines(1, 100));
  Follower follower(log);
  EXPECT_EQ(follower.poll(), (Counted{100, 0}));
  std::filesystem::copy_file(log, log + ".1");
  std::filesystem::resize_file(log, 0);
  append(log, clientLines(101, 110));
  EXPECT_EQ(follower.poll(), (Counted{110, 0}));
}

// A file that is not there yet is opened once it is, and read from its start.
TEST(FollowedFile, WaitsForAFileNotMadeYet) {
  const TempDir dir;
  const std::string log = dir.path("later.log");
  Follower follower(log);
  EXPECT_EQ(follower.poll(), (Counted{0, 0}));
  dir.write("later.log", clientLines(1, 5));
  EXPECT_EQ(follower.poll(), (Counted{5, 0}));
}

std::string linesAt(const std::string& time, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += "2026/12/21 " + time + " INFO Client iphash=" + std::to_string(i) +
             " version=1.4.2 model=m\n";
  return lines;
}

// A window moves on with the last record, an hour at a time: the reports of the hours it has
// passed no longer count, and are no longer kept.
TEST(FollowTotals, CountsTheReportsOfAWindowThatMovesOn) {
  const TempDir dir;
  const std::string log =
      dir.write("t.log", linesAt("09:10:00", 3) + linesAt("10:20:00", 2) + linesAt("11:30:00", 4) +
                             "2026/12/21 12:40:00 INFO Starting server at http://localhost:9999\n");
  FollowTotals totals(nullptr, 2 * 3600);
  FollowedFile file(log, 0);
  ASSERT_TRUE(file.open());
  const auto counted = [&] {
    file.poll(nullptr, totals);
    return totals.view({"t.log"}, std::nullopt, Period::kHour, false, 0, 0);
  };
  ReportView view = counted();
  EXPECT_EQ(view.reports, 6u) << "from 10:00, two hours before the last record";
  ASSERT_TRUE(view.window_start);
  EXPECT_EQ(logTimeOf(*view.window_start), "2026/12/21 10:00:00");
  EXPECT_EQ(view.periods.front().label, "2026/12/21 10:00");
  EXPECT_EQ(view.lines, 10u) << "every line read counts as a line";
  append(log, linesAt("13:05:00", 5));
  view = counted();
  EXPECT_EQ(view.reports, 9u);
  EXPECT_EQ(logTimeOf(*view.window_start), "2026/12/21 11:00:00");
  EXPECT_EQ(view.connections, 5u);
}

}  // namespace
}  // namespace telemetry::log_report
