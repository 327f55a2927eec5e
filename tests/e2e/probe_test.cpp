#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// telemetry-probe as the engines run it: its exit status, what it said, how long it took.
struct ProbeRun {
  int status = -1;  // -1: still running after the bound, then killed
  std::string said;
  std::chrono::milliseconds took{};
};

ProbeRun runProbe(std::chrono::milliseconds bound = 5s) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    ::execl(TELEMETRY_PROBE_BINARY, TELEMETRY_PROBE_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ProbeRun run;
  char bytes[512];
  pollfd readable{out[0], POLLIN, 0};
  bool outlived = false;
  for (;;) {
    const auto left = bound - (std::chrono::steady_clock::now() - started);
    if (left <= 0s || ::poll(&readable, 1, int(left / 1ms) + 1) <= 0) {
      outlived = true;
      break;
    }
    const ssize_t got = ::read(out[0], bytes, sizeof bytes);
    if (got <= 0) break;  // the probe has ended, and its standard error with it
    run.said.append(bytes, std::size_t(got));
  }
  ::close(out[0]);
  if (outlived) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!outlived && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return run;
}

// The probe passes on a serving service, says nothing, and adds no line to its log: the
// report sent afterwards is the one line after start-up.
TEST(HealthProbe, PassesOnTheServiceAndWritesNoLogLine) {
  Service service({VersionFile::kFile, "1.4.2\n"});
  for (int i = 0; i < 3; ++i) {
    const ProbeRun run = runProbe();
    EXPECT_EQ(run.status, 0) << run.said;
    EXPECT_EQ(run.said, "");
  }
  Client client;
  client.send(request("POST", "/v1", "", R"({"version":"1.4.2","model":"probe"})"));
  EXPECT_EQ(client.readReply().status, 200);
  ASSERT_TRUE(service.waitForLogLines(2)) << service.log();
  const Lines lines = service.logLines();
  ASSERT_EQ(lines.size(), 2u) << service.log();
  EXPECT_EQ(lines[0], "INFO Starting server at http://localhost:9999");
  EXPECT_TRUE(lines[1].starts_with("INFO Client iphash=")) << lines[1];
}

// Stopped, the service's listener still completes connections in the kernel, as a TCP check
// sees; the probe gets no reply within its second and fails, and passes again once resumed.
TEST(HealthProbe, FailsWhileTheServiceIsStopped) {
  Service service({VersionFile::kFile, "1.4.2\n"});
  ASSERT_EQ(service.signal(SIGSTOP), 0);
  const ProbeRun stopped = runProbe();
  ASSERT_EQ(service.signal(SIGCONT), 0);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.said, "telemetry-probe: read the reply: no answer within 1000 ms\n");
  EXPECT_GE(stopped.took, 1000ms);
  EXPECT_LT(stopped.took, 3000ms);
  EXPECT_EQ(runProbe().status, 0);
}

TEST(HealthProbe, FailsWhenNothingListens) {
  const ProbeRun run = runProbe();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.said, "telemetry-probe: connect to 127.0.0.1:9999: Connection refused\n");
  EXPECT_LT(run.took, 1000ms);
}

// Out of descriptors, the service accepts nothing more: the probe's connection waits in the
// listener's queue unanswered, and the probe fails until connections close.
TEST(HealthProbe, FailsWhileTheServiceIsOutOfDescriptors) {
  Service service({VersionFile::kFile, "1.4.2\n"},
                  {.open_files = 16, .binary = TELEMETRY_FILE_LIMIT_BINARY});
  std::vector<std::unique_ptr<Client>> held;
  while (held.size() < 200 && connectsAndAnswers(300ms)) held.push_back(std::make_unique<Client>());
  ASSERT_LT(held.size(), 200u) << "accept never failed";
  const ProbeRun exhausted = runProbe();
  EXPECT_EQ(exhausted.status, 1) << exhausted.said;
  EXPECT_EQ(exhausted.said, "telemetry-probe: read the reply: no answer within 1000 ms\n");
  held.clear();
  ProbeRun recovered;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       recovered.status != 0 && std::chrono::steady_clock::now() < deadline;) {
    recovered = runProbe();
  }
  EXPECT_EQ(recovered.status, 0) << recovered.said;
}

}  // namespace
}  // namespace telemetry::e2e
