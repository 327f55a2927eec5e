// Prints what slow and hostile clients cost the service in resident memory, one row per kind
// of client, as a markdown table:
//
//   slow_clients BINARY
//
// Starts the service BINARY in a temporary directory; port 9999 must be free, so run it under
// tests/e2e/isolated. Each kind of client gets a service of its own: the tool reads its RSS,
// has the clients run their errand and hold their connections, reads the RSS again and times
// a new report beside them, then closes them and, once the service has closed its side too,
// reads the RSS a third time. A last row runs every kind in turn on one service and gives
// what stayed resident after them all. Exits 0 when every client got to hold its connection,
// 1 otherwise, 2 on a usage error or when the service does not start.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/crowd.hpp"
#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;

// The service in a temporary directory of its own, its log discarded; killed when destroyed.
class ServiceProcess {
 public:
  explicit ServiceProcess(const char* binary) {
    std::string pattern = (std::filesystem::temp_directory_path() / "slow-clients-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    directory_ = pattern;
    std::ofstream(directory_ / "version.txt") << "1.0\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (::chdir(directory_.c_str()) != 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
        ::_exit(126);
      }
      ::execl(binary, binary, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the service answers a report; false when it does not within 10 s.
  bool awaitServing() const {
    for (const auto deadline = Clock::now() + 10s; pid_ > 0 && Clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      if (timeToServeAReport(1s) >= 0ms) return true;
    }
    return false;
  }

  long settledResidentKiB() const {
    std::this_thread::sleep_for(500ms);
    return residentKiB(pid_);
  }

 private:
  std::filesystem::path directory_;
  pid_t pid_ = -1;
};

std::string bytesText(double bytes) {
  char text[32];
  if (bytes < 10 * 1024) {
    std::snprintf(text, sizeof text, "%.2f KiB", bytes / 1024);
  } else if (bytes < 2 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
  }
  return text;
}

// What one kind of client cost a service.
struct Figures {
  bool held = false;
  double bytes_per_connection = 0;
  double waiting_per_connection = 0;  // bytes of replies queued in the kernel, not in RSS
  std::chrono::milliseconds new_report{};
  long above_start_kib = 0;  // once the clients have gone, above the RSS before them
  std::string notes;
};

// Has `clients` run their errand and hold their connections on `service`, then closes them.
Figures holdAndRelease(const ServiceProcess& service, const SlowClients& clients) {
  Figures figures;
  const long before = service.settledResidentKiB();
  Crowd crowd(clients.errand, clients.connections);
  figures.held = crowd.gather(Clock::now() + 60s) && crowd.failed() == 0;
  if (!figures.held) figures.notes += std::to_string(crowd.holding()) + " held; ";
  if (!awaitEverythingRead(10s)) figures.notes += "input left unread; ";
  const long held = service.settledResidentKiB();
  figures.bytes_per_connection = double(held - before) * 1024 / double(clients.connections);
  figures.waiting_per_connection =
      double(serviceSockets().untaken_bytes) / double(clients.connections);
  figures.new_report = timeToServeAReport(5s);
  crowd.disperse();
  if (!awaitEveryConnectionClosed(10s)) figures.notes += "connections left open; ";
  figures.above_start_kib = service.settledResidentKiB() - before;
  return figures;
}

void printRow(const SlowClients& clients, const Figures& figures) {
  std::printf("| %.*s | %zu | %s | %s | %s | %ld ms | %s | %s |\n", int(clients.holds.size()),
              clients.holds.data(), clients.connections,
              bytesText(figures.bytes_per_connection).c_str(),
              bytesText(figures.waiting_per_connection).c_str(),
              bytesText(double(clients.bound_bytes)).c_str(), long(figures.new_report.count()),
              bytesText(double(figures.above_start_kib) * 1024).c_str(), figures.notes.c_str());
  std::fflush(stdout);
}

// Each kind on a service of its own, then every kind in turn on one service; returns whether
// every client got to hold its connection.
bool printTable(const std::string& binary) {
  std::printf(
      "| what each client holds | connections | cost per connection | replies queued in the "
      "kernel, per connection | target | new report served in | RSS above the start once "
      "closed | notes |\n"
      "|---|---|---|---|---|---|---|---|\n");
  bool all_held = true;
  for (const Holding holding : kEveryHolding) {
    const ServiceProcess service(binary.c_str());
    if (!service.awaitServing()) return false;
    const Figures figures = holdAndRelease(service, slowClients(holding));
    printRow(slowClients(holding), figures);
    all_held = all_held && figures.held;
  }
  const ServiceProcess service(binary.c_str());
  if (!service.awaitServing()) return false;
  const long start = service.settledResidentKiB();
  std::string notes;
  for (const Holding holding : kEveryHolding) {
    const Figures figures = holdAndRelease(service, slowClients(holding));
    notes += figures.notes;
    all_held = all_held && figures.held;
  }
  const long above = service.settledResidentKiB() - start;
  std::printf("| all of the above in turn, closed again | | | | %s | | %s | %s |\n",
              bytesText(16.0 * 1024 * 1024).c_str(), bytesText(double(above) * 1024).c_str(),
              notes.c_str());
  return all_held;
}

}  // namespace
}  // namespace telemetry::e2e

int main(int argc, char** argv) {
  using namespace telemetry::e2e;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BINARY\n", argv[0]);
    return 2;
  }
  std::size_t most = 0;
  for (const Holding holding : kEveryHolding) {
    most = std::max(most, slowClients(holding).connections);
  }
  if (!raiseOpenFileLimit(most + 1024)) {
    std::fprintf(stderr, "slow_clients: cannot raise the open-file limit to %zu\n", most + 1024);
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  if (!ServiceProcess(binary.c_str()).awaitServing()) {
    std::fprintf(stderr, "slow_clients: %s does not serve on port %u\n", argv[1], kPort);
    return 2;
  }
  return printTable(binary) ? 0 : 1;
}
