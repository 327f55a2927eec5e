#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using Lines = std::vector<std::string>;

// Logged before the port is bound: the port-in-use tests expect it ahead of the bind error, so it
// does not prove that the service is serving.
const std::string kStartup = "INFO Starting server at http://localhost:9999";

// The latest version as the service quotes it in an outdated reply's message.
std::string latestSeenBy(Service&) {
  // The client is given no address, so the unnamed parameter just makes the caller have a service
  // at hand.
  Client client;
  // "probe" must differ from each latest version used here, as equal versions give an empty
  // problems list and no message to read.
  client.send(request("POST", "/v1", "", R"({"version":"probe"})"));
  const HttpReply reply = client.readReply();
  const std::string marker = "latest version: ";
  const auto at = reply.body.find(marker);
  // Returned rather than failed on, so that the caller's comparison prints the body.
  if (at == std::string::npos) return "<no message in " + reply.body + ">";
  const std::string tail = "\"}]}\n";
  // For "1.4.2" there are 10 characters after the marker; less the 5 of the tail, 5 remain. An
  // empty version leaves 0. The text stays JSON-escaped.
  return reply.body.substr(at + marker.size(),
                           reply.body.size() - at - marker.size() - tail.size());
}

TEST(Startup, LatestVersionIsTheFileLessItsFinalByte) {
  struct Case {
    std::string content;
    std::string latest;  // as escaped in the reply
  };
  // The last byte goes whatever it is: "1.4.2" without a line end loses its "2", and a CRLF file
  // keeps the carriage return. An empty file stays empty. The byte 0xff is not valid UTF-8 and
  // comes back as the replacement character.
  const Case cases[] = {
      {"1.4.2\n", "1.4.2"},        {"1.4.2", "1.4."},           {"7", ""},
      {"1.4.2\r\n", "1.4.2\\r"},   {"1.0\n2.0\n", "1.0\\n2.0"}, {"", ""},
      {"v 1\xff\n", "v 1\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content " << testing::PrintToString(c.content));
    Service service({.content = c.content});
    EXPECT_EQ(latestSeenBy(service), c.latest);
    // Being the first line, it also shows that no read error was logged, even for the empty file.
    EXPECT_EQ(service.logLines()[0], kStartup);
  }
}

TEST(Startup, UnreadableFileIsLoggedTwiceAndServingGoesOn) {
  struct Case {
    VersionFile::Kind kind;
    std::string error;
  };
  // A missing file fails when opened; a directory can be opened and fails at the read, hence the
  // different verbs.
  const Case cases[] = {
      {VersionFile::kMissing, "open version.txt: no such file or directory"},
      {VersionFile::kDirectory, "read version.txt: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Service service({.kind = c.kind, .content = {}});
    const std::string failure = "ERROR Error reading version.txt error=\"" + c.error + "\"";
    EXPECT_EQ(service.logLines(), (Lines{failure, failure, kStartup}));
    // With nothing read, the latest version is empty, and reports are still answered.
    EXPECT_EQ(latestSeenBy(service), "");
  }
}

TEST(Startup, PortInUseEndsTheProcessWithStatusZero) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  // This service never gets to serve, so the constructor must not wait for that.
  Service service({.content = "1.0\n"},
                  {.wait_until_serving = false, .open_files = {}, .standard_error = -1});
  const std::optional<int> status = service.waitForExit();
  ::close(holder);
  // The holder is closed by now, so an early return here does not leave the port taken for later
  // tests.
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  // Status 0 looks like success, which leaves the error line as the sign of the failed start.
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(service.logLines(),
            (Lines{kStartup,
                   "ERROR Error starting server error=\"listen tcp :9999: bind: address already "
                   "in use\""}));
}

// A second instance of the service finds the port taken by the first, as by any other socket:
// it fails to start and exits with status 0, and the first goes on serving.
TEST(Startup, SecondInstanceFindsThePortInUse) {
  // Must come first, so that it holds the port when the second instance tries to bind.
  Service first({.content = "1.0\n"});
  Service second({.content = "1.0\n"},
                 {.wait_until_serving = false, .open_files = {}, .standard_error = -1});
  const std::optional<int> status = second.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(second.logLines(),
            (Lines{kStartup,
                   "ERROR Error starting server error=\"listen tcp :9999: bind: address already "
                   "in use\""}));
  // Had both sockets set SO_REUSEPORT, the second bind could succeed and connections be shared out
  // between the two.
  EXPECT_EQ(latestSeenBy(first), "1.0");
}

// Standard descriptors that the service was started without are opened on /dev/null before
// anything else is opened, so that neither an event loop nor a connection takes their numbers
// and, with them, the log lines.
TEST(Startup, ClosedStandardDescriptorsLeadToTheNullDevice) {
  for (const bool all_closed : {false, true}) {
    SCOPED_TRACE(all_closed ? "all three closed" : "standard error closed");
    Service service({.content = "1.0\n"}, {.wait_until_serving = true,
                                           .open_files = {},
                                           .standard_error = -2,
                                           .binary = TELEMETRY_BINARY,
                                           .standard_input_output_closed = all_closed});
    Client client;
    client.send(request("POST", "/v1", "", R"({"version":"1.0","model":"m"})"));
    EXPECT_EQ(client.readReply().body, "{\"problems\":[]}\n");
    // The client is still in scope, so its connection is open while the descriptors are listed and
    // would show if it had taken a low number.
    const std::string targets = service.descriptorTargets();
    for (const int fd : all_closed ? std::vector{0, 1, 2} : std::vector{2}) {
      EXPECT_NE(targets.find(std::to_string(fd) + " -> /dev/null\n"), std::string::npos)
          << "descriptor " << fd << " of:\n"
          << targets;
    }
  }
}

// A shell or unit often hands down a soft limit on open files far below the hard one; the
// service raises it to the hard one before it serves.
TEST(Startup, RaisesTheOpenFileLimitToTheHardOne) {
  Service service({.content = "1.0\n"}, {.open_files = 64, .open_files_hard = 4096});
  std::ifstream limits("/proc/" + std::to_string(service.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_TRUE(hasShape(
      line, "Max open files            4096                 4096                 files     "))
      << line;
}

TEST(Startup, TerminationSignalsKeepTheirDefaultEffect) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    Service service({.content = "1.0\n"});
    ASSERT_EQ(service.signal(signal), 0);
    const std::optional<int> status = service.waitForExit();
    ASSERT_TRUE(status.has_value());
    // True when the signal itself ended the process; a handler that called exit would make
    // WIFEXITED true instead.
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), signal);
    // Nothing is logged on the way out.
    EXPECT_EQ(service.logLines(), Lines{kStartup});
  }
}

}  // namespace
}  // namespace telemetry::e2e
