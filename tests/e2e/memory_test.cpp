// What slow and hostile clients cost the service in resident memory while they hold their
// connections, and that the memory comes back once they have gone. The service has no time
// limits, so this cost is its whole defence against many slow clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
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

}  // namespace
}  // namespace telemetry::e2e
