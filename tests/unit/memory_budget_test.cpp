#include "telemetry/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace telemetry {
namespace {

// Each share counts as one connection in its phase, with what it was last set to, from when it
// is counted in until it ends; a share that changes phase takes its bytes along.
TEST(MemoryBudget, CountsEachShareInItsPhaseUntilItEnds) {
  MemoryBudget budget(1000);
  MemoryBudget::Share first;
  first.set({Phase::kHeader, 300});  // before it is counted in: not yet
  EXPECT_EQ(budget.held(), 0u);
  first.countIn(budget);
  EXPECT_EQ(budget.held(), 300u);
  EXPECT_EQ(budget.held(Phase::kHeader), 300u);
  EXPECT_EQ(budget.connections(Phase::kHeader), 1u);
  {
    MemoryBudget::Share second;
    second.countIn(budget);
    EXPECT_EQ(budget.connections(Phase::kIdle), 1u);
    second.set({Phase::kBody, 800});
    EXPECT_EQ(budget.connections(Phase::kIdle), 0u);
    EXPECT_EQ(budget.held(), 1100u);
    EXPECT_FALSE(budget.hasRoomAgain());  // above seven eighths of the limit
    second.set({Phase::kWaiting, 600});
    EXPECT_EQ(budget.held(Phase::kBody), 0u);
    EXPECT_EQ(budget.connections(Phase::kBody), 0u);
    EXPECT_EQ(budget.held(Phase::kWaiting), 600u);
    EXPECT_EQ(budget.connections(Phase::kWaiting), 1u);
    EXPECT_EQ(budget.held(), 900u);
  }
  EXPECT_EQ(budget.held(), 300u);
  EXPECT_EQ(budget.connections(Phase::kWaiting), 0u);
  EXPECT_TRUE(budget.hasRoomAgain());
  first.set({Phase::kHeader, 0});
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.connections(Phase::kHeader), 1u);
}

// More is admitted while the whole stays within the limit; headers in progress only within a
// quarter of it; waiters only within an eighth, and no more than their number.
TEST(MemoryBudget, AdmitsWithinTheLimitAndEachPhasesShare) {
  MemoryBudget budget(8000);
  MemoryBudget::Share headers, bodies, waiting;
  for (MemoryBudget::Share* share : {&headers, &bodies, &waiting}) share->countIn(budget);
  headers.set({Phase::kHeader, 1500});
  bodies.set({Phase::kBody, 5000});
  struct Case {
    Phase phase;
    std::size_t more;
    bool admitted;
  };
  const Case kCases[] = {
      {Phase::kBody, 1500, true},  {Phase::kBody, 1501, false},   // the whole limit
      {Phase::kHeader, 500, true}, {Phase::kHeader, 501, false},  // a quarter, for headers
      {Phase::kIdle, 1501, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(int(c.phase)) + " + " + std::to_string(c.more));
    EXPECT_EQ(budget.admits(c.phase, c.more), c.admitted);
  }
  MemoryBudget::Share lingering;
  lingering.countIn(budget);
  lingering.set({Phase::kLingering, 200});
  EXPECT_FALSE(budget.admits(Phase::kBody, 1400));
  EXPECT_TRUE(budget.admitsOnceGone(Phase::kBody, 1400, Phase::kLingering));
  EXPECT_FALSE(budget.admitsOnceGone(Phase::kBody, 1501, Phase::kLingering));
  lingering.set({Phase::kLingering, 0});
  EXPECT_TRUE(budget.admitsWaiter(1000));
  EXPECT_FALSE(budget.admitsWaiter(1001));  // an eighth of the limit
  waiting.set({Phase::kWaiting, 600});
  EXPECT_TRUE(budget.admitsWaiter(400));
  EXPECT_FALSE(budget.admitsWaiter(401));
}

TEST(MemoryBudget, BoundsHowManyWait) {
  MemoryBudget budget(std::size_t{1} << 30);
  std::vector<MemoryBudget::Share> waiters(MemoryBudget::kMostWaiting);
  for (MemoryBudget::Share& waiter : waiters) {
    EXPECT_TRUE(budget.admitsWaiter(100));
    waiter.countIn(budget);
    waiter.set({Phase::kWaiting, 100});
  }
  EXPECT_FALSE(budget.admitsWaiter(100));
}

TEST(MemoryBudget, IsHalfTheLimitOrOfTheMachineUpToTwoGiB) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  EXPECT_EQ(memoryBudgetFor(std::uint64_t{128} << 20, 64 * kGiB), std::size_t{64} << 20);
  EXPECT_EQ(memoryBudgetFor(8 * kGiB, kGiB), 4 * kGiB);
  EXPECT_EQ(memoryBudgetFor(std::nullopt, 64 * kGiB), 2 * kGiB);
  EXPECT_EQ(memoryBudgetFor(std::nullopt, kGiB), kGiB / 2);
}

}  // namespace
}  // namespace telemetry
