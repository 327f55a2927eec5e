#include "tools/report/output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tools/report/tests/temp_dir.hpp"

namespace telemetry::report {
namespace {

using testing_support::readWhole;
using testing_support::TempDir;

std::size_t filesIn(const std::string& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

TEST(WriteFileWhole, ReplacesTheFileWholeAndLeavesNothingElse) {
  const TempDir dir;
  const std::string path = dir.write("metrics.prom", "old content, longer than the new one\n");
  EXPECT_EQ(writeFileWhole(path, "new\n"), std::nullopt);
  EXPECT_EQ(readWhole(path), "new\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(filesIn(dir.path("")), 1u);
}

TEST(WriteFileWhole, SaysWhyItCannotWrite) {
  const TempDir dir;
  const std::string path = dir.path("missing/metrics.prom");
  EXPECT_EQ(writeFileWhole(path, "x"),
            "cannot create a temporary file for " + path + ": No such file or directory");
  // A directory in the way: the temporary file is written and then cannot replace it.
  std::filesystem::create_directories(dir.path("taken/inside"));
  const std::optional<std::string> failure = writeFileWhole(dir.path("taken"), "x");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("cannot rename ")) << *failure;
  EXPECT_EQ(filesIn(dir.path("")), 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace telemetry::report
