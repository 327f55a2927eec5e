// What slow and hostile clients cost the service in resident memory while they hold their
// connections, and that the memory comes back once they have gone. The service has no time
// limits, so this cost is its whole defence against many slow clients.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/e2e/crowd.hpp"
#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kGatherLimit = 40s;
constexpr auto kReadLimit = 10s;
// Time for the service to finish what the last bytes or closes set off before RSS is read.
constexpr auto kSettle = 500ms;
constexpr long kGivenBackWithinKiB = 16 * 1024;

long settledResidentKiB(const Service& service) {
  std::this_thread::sleep_for(kSettle);
  return service.residentKiB();
}

void expectFreshClientServed() {
  const std::chrono::milliseconds took = timeToServeAReport(2s);
  EXPECT_TRUE(took >= 0ms && took <= 200ms)
      << "a new client's report took " << took.count() << " ms (negative: not answered)";
}

// Runs the clients' errands on `crowd` until every one holds its connection and the service
// has read all they sent.
void gather(Crowd& crowd, const SlowClients& clients) {
  ASSERT_TRUE(crowd.gather(Clock::now() + kGatherLimit))
      << crowd.holding() << " of " << clients.connections << " clients got to hold";
  ASSERT_EQ(crowd.failed(), 0u);
  ASSERT_TRUE(awaitEverythingRead(kReadLimit))
      << serviceSockets().unread_bytes << " bytes sent are still unread";
}

class Memory : public testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) {
      GTEST_SKIP() << "resident memory is not measured under a sanitizer, whose shadow memory "
                      "would swamp it";
    }
    // The service raises its own limit to the hard one; it and we each need a descriptor per
    // client, and a few more.
    std::size_t most = 0;
    for (const Holding holding : kEveryHolding) {
      most = std::max(most, slowClients(holding).connections);
    }
    ASSERT_TRUE(raiseOpenFileLimit(most + 1024)) << "cannot raise the open-file limit";
  }

  // The resident memory that `holding`'s clients cost the service while they hold their
  // connections, checked against its bound; a new client is served beside them meanwhile.
  // At least `waiting_bytes` of replies must wait on the clients while they hold.
  void expectHeldCostWithinBound(Holding holding, std::size_t waiting_bytes = 0) {
    const SlowClients& clients = slowClients(holding);
    Service service({.content = "1.0\n"});
    expectFreshClientServed();
    const long before = settledResidentKiB(service);
    Crowd crowd(clients.errand, clients.connections);
    gather(crowd, clients);
    const long held = settledResidentKiB(service);
    EXPECT_GE(serviceSockets().untaken_bytes, waiting_bytes) << "bytes of replies not taken";
    const long per_connection = (held - before) * 1024 / long(clients.connections);
    RecordProperty("bytes_per_connection", std::to_string(per_connection));
    std::cout << clients.holds << ": " << clients.connections << " connections, " << per_connection
              << " bytes each (RSS " << before << " KiB -> " << held << " KiB)\n";
    EXPECT_LE(per_connection, long(clients.bound_bytes))
        << "bytes of resident memory per connection holding " << clients.holds;
    expectFreshClientServed();
  }
};

TEST_F(Memory, IdleConnectionAfterOneRequestCostsLittle) {
  expectHeldCostWithinBound(Holding::kIdleAfterOneRequest);
}

TEST_F(Memory, PartOfAHeaderCostsASmallBuffer) {
  expectHeldCostWithinBound(Holding::kPartOfAHeader);
}

TEST_F(Memory, PartOfALargeBodyCostsTheReadersState) {
  expectHeldCostWithinBound(Holding::kQuarterOfALargeBody);
}

TEST_F(Memory, LargeBodyOneByteShortCostsTheReadersState) {
  expectHeldCostWithinBound(Holding::kLargeBodyOneByteShort);
}

// The version is held as the body sent it, not as the three bytes of U+FFFD that each of its
// bytes becomes once it is taken.
TEST_F(Memory, LongVersionOfInvalidBytesCostsItsRawSize) {
  expectHeldCostWithinBound(Holding::kVersionOfInvalidBytesOneByteShort);
}

TEST_F(Memory, UnreadRedirectCostsLittleMoreThanItsLocation) {
  // Each reply carries the 1 MiB target in its Location.
  const std::size_t each = 1024 * 1024;
  expectHeldCostWithinBound(Holding::kUnreadRedirect,
                            slowClients(Holding::kUnreadRedirect).connections * each * 9 / 10);
}

TEST_F(Memory, ComesBackOnceEverySlowClientHasGone) {
  Service service({.content = "1.0\n"});
  expectFreshClientServed();
  const long start = settledResidentKiB(service);
  for (const Holding holding : kEveryHolding) {
    const SlowClients& clients = slowClients(holding);
    SCOPED_TRACE(clients.holds);
    {
      Crowd crowd(clients.errand, clients.connections);
      gather(crowd, clients);
      expectFreshClientServed();
    }
    ASSERT_TRUE(awaitEveryConnectionClosed(kReadLimit))
        << serviceSockets().connections << " connections are still open in the service";
    const long after = settledResidentKiB(service);
    std::cout << "after " << clients.holds << " closed: RSS " << start << " KiB -> " << after
              << " KiB\n";
    EXPECT_LE(after - start, kGivenBackWithinKiB) << "KiB still resident";
  }
  expectFreshClientServed();
}

// A memory group of its own, a child of this process's group in the cgroup v1 memory
// hierarchy, with a limit; removed again when it goes.
class MemoryGroup {
 public:
  explicit MemoryGroup(std::size_t limit_bytes) {
    const std::filesystem::path root = "/sys/fs/cgroup/memory";
    const std::string own = ownGroup();
    if (::geteuid() != 0 || own.empty() ||
        !std::filesystem::exists(root / "memory.limit_in_bytes")) {
      return;
    }
    directory_ = root / own.substr(1) / ("telemetry-test-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::create_directory(directory_, ec);
    if (ec || !write("memory.limit_in_bytes", std::to_string(limit_bytes))) directory_.clear();
  }
  ~MemoryGroup() {
    if (directory_.empty()) return;
    for (int tries = 0; tries < 50 && ::rmdir(directory_.c_str()) != 0; ++tries) {
      std::this_thread::sleep_for(100ms);
    }
  }

  bool made() const { return !directory_.empty(); }
  bool take(pid_t pid) const { return write("cgroup.procs", std::to_string(pid)); }
  // Moves `pid` back to the group this one was made in.
  bool giveBack(pid_t pid) const {
    std::ofstream file(directory_.parent_path() / "cgroup.procs");
    file << pid;
    file.close();
    return bool(file);
  }
  std::string read(const char* name) const {
    std::ifstream file(directory_ / name);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

 private:
  // The path of this process's group in the memory hierarchy, from /proc/self/cgroup.
  static std::string ownGroup() {
    std::ifstream cgroup("/proc/self/cgroup");
    for (std::string line; std::getline(cgroup, line);) {
      const std::size_t first = line.find(':'), second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      std::stringstream controllers(line.substr(first + 1, second - first - 1));
      for (std::string controller; std::getline(controllers, controller, ',');) {
        if (controller == "memory") return line.substr(second + 1);
      }
    }
    return {};
  }
  bool write(const char* name, const std::string& value) const {
    std::ofstream file(directory_ / name);
    file << value;
    file.close();
    return bool(file);
  }

  std::filesystem::path directory_;
};

// Under a real memory limit, the service holds what hostile clients send within its budget:
// headers that never end are refused once they would pass it, bodies wait while it is spent,
// and replies that nobody reads count in it. The service is not killed, its resident memory
// stays under the limit, a new client is served meanwhile, and the memory comes back once the
// clients have gone.
TEST_F(Memory, StaysWithinAMemoryLimitWhateverTheClientsHold) {
  constexpr std::size_t kLimit = std::size_t{128} << 20;
  MemoryGroup group(kLimit);
  if (!group.made()) GTEST_SKIP() << "no cgroup v1 memory group can be made here (root only)";
  // The service starts in the group, as it would in a container, and finds its limit there;
  // this process leaves the group once the service has started.
  ASSERT_TRUE(group.take(::getpid()));
  Service service({.content = "1.0\n"});
  ASSERT_TRUE(group.giveBack(::getpid()));
  expectFreshClientServed();
  const long start = settledResidentKiB(service);
  const std::string endless_header =
      "GET /v1 HTTP/1.1\r\nHost: a\r\nX: " + std::string(1 << 20, 'a');
  const std::string invalid =
      std::string(R"({"version":")") + std::string((1 << 20) - 15, '\xff') + "\"}";
  const Errand header_errand{.bytes = endless_header};
  const Errand body_errand{.bytes = "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                    std::to_string(invalid.size()) + "\r\n\r\n" + invalid,
                           .receive_buffer = 1};
  long peak = start;
  {
    Crowd headers(header_errand, 1000);
    Crowd bodies(body_errand, 100);
    ASSERT_TRUE(headers.gather(Clock::now() + kGatherLimit)) << headers.holding() << " of 1000";
    ASSERT_TRUE(bodies.gather(Clock::now() + kGatherLimit)) << bodies.holding() << " of 100";
    for (int look = 0; look < 10; ++look) {
      peak = std::max(peak, service.residentKiB());
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(service.running()) << "the service was killed";
    expectFreshClientServed();
    peak = std::max(peak, settledResidentKiB(service));
    std::cout << "RSS " << start << " KiB at start, " << peak << " KiB at most with 1000 endless "
              << "headers and 100 unread replies to 1 MiB of 0xFF; memory.max_usage_in_bytes "
              << group.read("memory.max_usage_in_bytes");
    EXPECT_LT(peak, long(kLimit / 1024));
    EXPECT_EQ(group.read("memory.failcnt"), "0\n") << "the group's limit was reached";
  }
  ASSERT_TRUE(awaitEveryConnectionClosed(kReadLimit))
      << serviceSockets().connections << " connections are still open in the service";
  const long after = settledResidentKiB(service);
  std::cout << "RSS " << after << " KiB once they have gone\n";
  EXPECT_LE(after - start, kGivenBackWithinKiB) << "KiB still resident";
  expectFreshClientServed();
  ASSERT_TRUE(service.running());
}

}  // namespace
}  // namespace telemetry::e2e
