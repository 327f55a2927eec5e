#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "telemetry/http/listener.hpp"
#include "telemetry/http/router.hpp"
#include "telemetry/large_buffers.hpp"
#include "telemetry/log.hpp"
#include "telemetry/process_values.hpp"
#include "telemetry/report.hpp"
#include "telemetry/version_file.hpp"

namespace telemetry {
namespace {

constexpr unsigned short kPort = 9999;

// Standard input, output and error are open before anything else takes a descriptor. One that
// the parent left closed would go to the first descriptor the service makes, and every log line
// with it: to an event loop, or to a client's connection. A closed one leads to /dev/null.
void openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// Lets the process hold as many connections as its hard limit on open files allows; the
// soft limit that a shell or container hands down is often far lower.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void logReadFailure(const std::string& failure) {
  processLogger().record(kError, "Error reading version.txt", {{"error", ErrorText{failure}}});
}

}  // namespace

// Reads the named file whole and returns its content less the final byte, whatever that byte
// is. On failure writes one ERROR record and returns the empty text and the failure.
std::pair<std::string, std::optional<std::string>> readFile(const char* name) {
  VersionFileRead read = readVersionFile(name);
  if (read.failure) logReadFailure(*read.failure);
  return {std::move(read.version), std::move(read.failure)};
}

// Registers the report route, writes the start-up record and serves until the listener
// fails; that failure is logged.
void StartApiServer() {
  http::defaultRouter().handle("/v1", versionHandler);
  Logger& log = processLogger();
  log.record(kInfo, "Starting server at http://localhost:" + std::to_string(kPort));
  const std::string failure =
      http::listenAndServe({.port = kPort, .router = &http::defaultRouter(), .log = &log});
  log.record(kError, "Error starting server", {{"error", ErrorText{failure}}});
}

}  // namespace telemetry

int main() {
  telemetry::openStandardDescriptors();
  // A peer that has gone or a closed standard error must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  telemetry::raiseOpenFileLimit();
  telemetry::large_buffers::setUpAllocator();
  std::tie(telemetry::version, telemetry::err) = telemetry::readFile("version.txt");
  // The reading has recorded the failure; start-up records it once more, as the log of a
  // start without the file has always shown it: twice, the same record.
  if (telemetry::err) telemetry::logReadFailure(*telemetry::err);
  telemetry::StartApiServer();
  return 0;
}
