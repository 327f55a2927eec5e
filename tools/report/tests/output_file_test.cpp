#include "tools/report/output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::log_report {
namespace {

using testing_support::readWhole;
using testing_support::TempDir;

std::size_t filesIn(const std::string& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

// Uses lstat so that a symbolic link is reported as itself and not as its target. A failed call is
// an EXPECT, since ASSERT needs a function returning void; the caller then gets the zeroed status.
struct stat statusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(WriteOutput, ReplacesARegularFileWholeKeepingItsMode) {
  const TempDir dir;
  const std::string path = dir.write("metrics.prom", "old content, longer than the new one\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const ino_t before = statusOf(path).st_ino;
  EXPECT_EQ(writeOutput(path, "new\n"), std::nullopt);
  EXPECT_EQ(readWhole(path), "new\n");
  EXPECT_EQ(statusOf(path).st_mode & 07777, 0640u);
  EXPECT_NE(statusOf(path).st_ino, before) << "replaced, not rewritten";
  EXPECT_EQ(filesIn(dir.path("")), 1u);
}

TEST(WriteOutput, GivesANewFileTheModeTheUmaskAllows) {
  const TempDir dir;
  // Creation mode 0666 under umask 027 gives 0640. The umask belongs to the whole process, so the
  // result is kept aside and the old mask put back before anything is checked.
  const mode_t old_mask = ::umask(027);
  const std::optional<std::string> failure = writeOutput(dir.path("new.prom"), "x\n");
  ::umask(old_mask);
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(statusOf(dir.path("new.prom")).st_mode & 07777, 0640u);
}

TEST(WriteOutput, ReplacesTheFileALinkPointsAtAndKeepsTheLink) {
  const TempDir dir;
  const std::string target = dir.write("real.html", "old");
  ASSERT_EQ(::symlink(target.c_str(), dir.path("link.html").c_str()), 0);
  EXPECT_EQ(writeOutput(dir.path("link.html"), "new"), std::nullopt);
  EXPECT_TRUE(S_ISLNK(statusOf(dir.path("link.html")).st_mode));
  EXPECT_EQ(readWhole(target), "new");
  EXPECT_EQ(filesIn(dir.path("")), 2u);
}

// A link to a file not made yet (a collector's directory given by a link, say) gets that
// file, where it points: relative to the link's own directory, through a chain of links.
TEST(WriteOutput, MakesTheFileADanglingLinkPointsAt) {
  const TempDir dir;
  std::filesystem::create_directories(dir.path("textfile"));
  ASSERT_EQ(::symlink("textfile/new.prom", dir.path("hop.prom").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("hop.prom").c_str(), dir.path("link.prom").c_str()), 0);
  EXPECT_EQ(writeOutput(dir.path("link.prom"), "new"), std::nullopt);
  EXPECT_TRUE(S_ISLNK(statusOf(dir.path("link.prom")).st_mode));
  EXPECT_TRUE(S_ISLNK(statusOf(dir.path("hop.prom")).st_mode));
  EXPECT_EQ(readWhole(dir.path("textfile/new.prom")), "new");
  EXPECT_EQ(filesIn(dir.path("textfile")), 1u);
}

TEST(WriteOutput, WritesAFifoInPlace) {
  const TempDir dir;
  const std::string fifo = dir.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a FIFO blocks until its other end is opened too, so the reader needs a thread of its
  // own. The join must come before got is read here.
  std::thread reader([&] { got = readWhole(fifo); });
  EXPECT_EQ(writeOutput(fifo, "through the pipe\n"), std::nullopt);
  reader.join();
  EXPECT_EQ(got, "through the pipe\n");
  EXPECT_TRUE(S_ISFIFO(statusOf(fifo).st_mode));
}

// A device stays the device it was, and a write that it refuses is a failure. The node is made
// here (the memory device that is always full), so the machine's own is never at stake.
TEST(WriteOutput, WritesADeviceInPlaceAndSaysWhenItIsFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const TempDir dir;
  const std::string full = dir.path("full");
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
  EXPECT_EQ(writeOutput(full, "x"), "cannot write " + full + ": No space left on device");
  EXPECT_TRUE(S_ISCHR(statusOf(full).st_mode));
  EXPECT_EQ(filesIn(dir.path("")), 1u);
}

TEST(WriteOutput, SaysWhyItCannotWrite) {
  const TempDir dir;
  const std::string path = dir.path("missing/metrics.prom");
  EXPECT_EQ(writeOutput(path, "x"),
            "cannot create a temporary file for " + path + ": No such file or directory");
  // A directory in the way is written in place, which it refuses.
  std::filesystem::create_directories(dir.path("taken/inside"));
  EXPECT_EQ(writeOutput(dir.path("taken"), "x"),
            "cannot open " + dir.path("taken") + ": Is a directory");
  // The one entry is taken, whose inner directory is not counted because the listing does not
  // descend. Neither failure left a temporary file.
  EXPECT_EQ(filesIn(dir.path("")), 1u);
}

}  // namespace
}  // namespace telemetry::log_report
