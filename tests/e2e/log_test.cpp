#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefixShape = "####/##/## ##:##:## ";

std::string report(const std::string& version, const std::string& model) {
  return request("POST", "/v1", "", R"({"version":")" + version + R"(","model":")" + model + "\"}");
}

std::string clientText(const Client& client, const std::string& version, const std::string& model) {
  return "INFO Client iphash=" + std::to_string(fnv1a(client.localAddressText())) +
         " version=" + version + " model=" + model;
}

// Whether `line` (without its line feed) is `<a time prefix>text`, or with `cut`, a part of it
// cut short.
bool isLineOf(std::string_view line, std::string_view text, bool cut) {
  const std::size_t in_prefix = std::min(line.size(), kPrefixShape.size());
  if (!hasShape(line.substr(0, in_prefix), kPrefixShape.substr(0, in_prefix))) return false;
  const std::string_view rest = line.substr(in_prefix);
  if (!cut) return in_prefix == kPrefixShape.size() && rest == text;
  return rest.size() < text.size() && text.starts_with(rest);
}

// A tmpfs of 64 KiB in a mount namespace of this process's own, so that the machine's mounts
// see nothing of it. Empty when that cannot be made.
class TinyFilesystem {
 public:
  TinyFilesystem() {
    if (::geteuid() != 0) {
      why_not_ = "needs root, to mount a small tmpfs in a private mount namespace";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not_ = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
      return;
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "telemetry-e2e-fs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr ||
        ::mount("tmpfs", pattern.c_str(), "tmpfs", 0, "size=64k") != 0) {
      why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    directory_ = pattern;
  }
  ~TinyFilesystem() {
    if (directory_.empty()) return;
    ::umount(directory_.c_str());
    ::rmdir(directory_.c_str());
  }
  TinyFilesystem(const TinyFilesystem&) = delete;
  TinyFilesystem& operator=(const TinyFilesystem&) = delete;

  bool mounted() const { return !directory_.empty(); }
  const std::string& whyNot() const { return why_not_; }
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

 private:
  std::string directory_;
  std::string why_not_;
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Restarted onto a log file that a killed process left part-way through a record, the service
// begins its first record on a line of its own, so that only the fragment is malformed.
TEST(Log, RestartOntoATornRecordLeavesTheFragmentAlone) {
  const std::string torn = "2026/12/21 09:38:12 INFO Client iphash=1 version=1.0 mod";
  char path[] = "/tmp/telemetry-torn-XXXXXX";
  const int created = ::mkstemp(path);
  ASSERT_GE(created, 0);
  ASSERT_EQ(::write(created, torn.data(), torn.size()), ssize_t(torn.size()));
  ::close(created);
  const int log_fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);  // as "2>>" opens it
  ASSERT_GE(log_fd, 0);
  {
    Service service({.content = "1.0\n"}, {.open_files = {}, .standard_error = log_fd});
    ::close(log_fd);
    Client client;
    client.send(report("1.0", "m"));
    ASSERT_EQ(client.readReply().status, 200);
    const std::string content = readWhole(path);
    ASSERT_TRUE(content.starts_with(torn + "\n")) << content;
    std::istringstream after(content.substr(torn.size() + 1));
    std::vector<std::string> lines;
    for (std::string line; std::getline(after, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << content;
    EXPECT_TRUE(hasShape(
        lines[0], std::string(kPrefixShape) + "INFO Starting server at http://localhost:9999"))
        << lines[0];
    EXPECT_EQ(lines[1].substr(kPrefixShape.size()), clientText(client, "1.0", "m"));
  }
  ::unlink(path);
}

// Standard error on a filesystem that fills up: the record that meets the end of the space is
// cut short, and once there is room again, the records after it start on lines of their own.
TEST(Log, FullDiskLeavesTheCutRecordAloneAndLaterOnesWhole) {
  TinyFilesystem filesystem;
  if (!filesystem.mounted()) GTEST_SKIP() << filesystem.whyNot();
  // Another file takes half the room, so that removing it makes room again.
  const std::string filler = filesystem.path("filler");
  std::ofstream(filler, std::ios::binary) << std::string(32 * 1024, 'x');
  const std::string log_path = filesystem.path("stderr.log");
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);
  Service service({.content = "1.0\n"}, {.open_files = {}, .standard_error = log_fd});
  ::close(log_fd);

  // Models of lengths that vary, so that the end of the space falls inside a record.
  auto model = [](int n) { return std::string(std::size_t(10 + n * 37 % 150), 'm'); };
  constexpr int kWhileFull = 600;  // well past what fits
  constexpr int kAfterRoom = 20;
  std::vector<std::string> expected;  // the text of record n
  Client client;
  for (int n = 0; n < kWhileFull + kAfterRoom; ++n) {
    if (n == kWhileFull) std::filesystem::remove(filler);
    const std::string version = (n < kWhileFull ? "fill-" : "after-free-") + std::to_string(n);
    client.send(report(version, model(n)));
    // Replies go on whatever the log's destination does.
    ASSERT_EQ(client.readReply().status, 200) << n;
    expected.push_back(clientText(client, version, model(n)));
  }

  const std::string content = readWhole(log_path);
  ASSERT_TRUE(content.ends_with('\n')) << content.substr(content.size() - 200);
  std::size_t next = 0;  // the record after the last whole one
  int cut = 0;
  std::vector<std::size_t> after_room;
  std::size_t begin = content.find('\n') + 1;  // after the start-up record
  ASSERT_TRUE(isLineOf(std::string_view(content).substr(0, begin - 1),
                       "INFO Starting server at http://localhost:9999", false));
  for (std::size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line = std::string_view(content).substr(begin, end - begin);
    std::size_t whole = next;
    while (whole < expected.size() && !isLineOf(line, expected[whole], false)) ++whole;
    if (whole < expected.size()) {
      next = whole + 1;
      if (whole >= kWhileFull) after_room.push_back(whole);
      continue;
    }
    ASSERT_LT(next, expected.size()) << line;
    EXPECT_TRUE(isLineOf(line, expected[next], true))
        << "neither a whole record nor a lone part of record " << next << ": " << line;
    ++cut;
  }
  EXPECT_EQ(cut, 1) << "one record meets the end of the space";
  std::vector<std::size_t> all_after_room;
  for (std::size_t n = kWhileFull; n < expected.size(); ++n) all_after_room.push_back(n);
  EXPECT_EQ(after_room, all_after_room);
}

// Reads what the pipe holds now, waiting up to `wait` for the first bytes.
std::string drain(int fd, std::chrono::milliseconds wait) {
  std::string taken;
  char chunk[4096];
  pollfd readable{fd, POLLIN, 0};
  for (int timeout = int(wait.count()); ::poll(&readable, 1, timeout) == 1; timeout = 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    taken.append(chunk, std::size_t(n));
  }
  return taken;
}

// Standard error on a pipe that nobody reads for a while: the service may not answer a report
// whose line it cannot write yet, whether the report came alone, with others on its
// connection, or beside reports on other connections.
TEST(Log, NoReplyGoesOutBeforeItsLineIsWritten) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const int capacity = ::fcntl(pipe_ends[0], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  Service service({.content = "1.0\n"}, {.open_files = {}, .standard_error = pipe_ends[1]});
  EXPECT_NE(drain(pipe_ends[0], 5s).find("INFO Starting server"), std::string::npos);

  struct Case {
    int clients;
    int reports_each;
  };
  for (const Case c : {Case{1, 1}, Case{1, 8}, Case{6, 2}}) {
    SCOPED_TRACE(std::to_string(c.clients) + " clients, " + std::to_string(c.reports_each));
    // The pipe is filled to the brim, so that the service's next write waits for the reader.
    const std::string brim(std::size_t(capacity - 1), 'b');
    ASSERT_EQ(::write(pipe_ends[1], (brim + "\n").data(), std::size_t(capacity)), capacity);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::vector<std::string>> texts(std::size_t(c.clients));
    for (int k = 0; k < c.clients; ++k) clients.push_back(std::make_unique<Client>());
    for (int k = 0; k < c.clients; ++k) {
      std::string batch;
      for (int n = 0; n < c.reports_each; ++n) {
        const std::string model = "stalled-" + std::to_string(k) + "-" + std::to_string(n);
        batch += report("1.0", model);
        texts[k].push_back(clientText(*clients[k], "1.0", model));
      }
      clients[k]->send(batch);
    }
    for (const auto& client : clients) {
      EXPECT_TRUE(client->silentFor(300ms)) << "a reply came while its line could not be written";
    }

    std::string log = drain(pipe_ends[0], 1s);
    for (const auto& client : clients) {
      for (int n = 0; n < c.reports_each; ++n) EXPECT_EQ(client->readReply().status, 200);
    }
    log += drain(pipe_ends[0], 100ms);
    ASSERT_TRUE(log.starts_with(brim + "\n"));
    // Each client's lines, in the order of its reports; those of other clients may come between.
    std::vector<std::size_t> next(texts.size(), 0);
    std::size_t lines = 0;
    for (std::size_t begin = capacity, end; (end = log.find('\n', begin)) != std::string::npos;
         begin = end + 1, ++lines) {
      const std::string line = log.substr(begin, end - begin);
      bool known = false;
      for (std::size_t k = 0; k < texts.size() && !known; ++k) {
        known = next[k] < texts[k].size() && isLineOf(line, texts[k][next[k]], false);
        if (known) ++next[k];
      }
      EXPECT_TRUE(known) << "out of order or not a report's line: " << line;
    }
    EXPECT_EQ(lines, std::size_t(c.clients * c.reports_each));
  }
  ::close(pipe_ends[1]);
  ::close(pipe_ends[0]);
}

}  // namespace
}  // namespace telemetry::e2e
