/*
 * Writes small files into a temporary directory and checks what readVersionFile makes of them: the
 * content without its last byte, whatever that byte is, or an empty version with a message naming
 * the call, the path and the reason. An empty file is no failure.
 */
#include "telemetry/version_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace telemetry {
namespace {

// A temporary directory, removed with what it holds.
class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp writes the chosen name over the X's, so it needs a string that it can change.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "telemetry-version-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDirectory() {
    // With an error code remove_all reports a failed removal there and does not throw it out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = (path_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(VersionFile, IsTheContentLessExactlyItsFinalByte) {
  // The content with a NUL gives its length, 4, or it would end at the NUL. Its literal is split
  // because "\02" would be read as one octal escape.
  const struct {
    std::string content;
    std::string version;
  } cases[] = {
      {"1.4.2\n", "1.4.2"},
      {"1.4.2", "1.4."},  // not a trimming: the last digit goes
      {"1.4.2\r\n", "1.4.2\r"},
      {"1.4.2\n\n", "1.4.2\n"},
      {"1.0\n2.0\n", "1.0\n2.0"},
      {" 1.4.2 \n", " 1.4.2 "},
      {"\n", ""},
      {"", ""},
      {std::string("1\0"
                   "2\n",
                   4),
       std::string("1\0"
                   "2",
                   3)},
      {std::string(200 * 1024, 'v') + "\n", std::string(200 * 1024, 'v')},  // past one read
  };
  const TempDirectory directory;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content.substr(0, 16)));
    const VersionFileRead read = readVersionFile(directory.write("version.txt", c.content).c_str());
    EXPECT_EQ(read.version, c.version);
    EXPECT_EQ(read.failure, std::nullopt);
  }
}

TEST(VersionFile, FailsWithTheCallAndTheReason) {
  const TempDirectory directory;
  // A directory can be opened for reading but not read, which makes the second case fail in read
  // and not in open.
  std::filesystem::create_directory(directory.path("a directory"));
  const struct {
    std::string name;
    std::string failure;
  } cases[] = {
      {directory.path("none"), "open " + directory.path("none") + ": no such file or directory"},
      {directory.path("a directory"), "read " + directory.path("a directory") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionFileRead read = readVersionFile(c.name.c_str());
    EXPECT_EQ(read.failure, c.failure);
    EXPECT_EQ(read.version, "");
  }
}

}  // namespace
}  // namespace telemetry
