#include "telemetry/version_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// A read that a signal interrupts is made again: the file is still read whole. Here the file is
// a FIFO whose writer pauses half way, while a signal with a handler that does not restart
// calls reaches the reader.
TEST(VersionFile, ReadsOnAfterASignalInterruptsARead) {
  const TempDirectory directory;
  const std::string path = directory.path("version.txt");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  struct sigaction noted {};
  noted.sa_handler = [](int) {};
  sigemptyset(&noted.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &noted, &before), 0);
  const pthread_t reader = ::pthread_self();
  std::thread writer([&path, reader] {
    // A reader that gave up early leaves no one to read the rest: the write fails, rather
    // than ending the test by SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "1.4", 3), 3);
    // Some time for the reader to take the first part and wait in read() for more.
    for (int signal = 0; signal < 5; ++signal) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(reader, SIGUSR1);
    }
    [[maybe_unused]] const ssize_t rest = ::write(fd, ".2\n", 3);
    ::close(fd);
  });
  const VersionFileRead read = readVersionFile(path.c_str());
  writer.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(read.failure, std::nullopt);
  EXPECT_EQ(read.version, "1.4.2");
}

}  // namespace
}  // namespace telemetry
