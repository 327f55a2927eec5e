#include "telemetry/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace telemetry {
namespace {

// Each share counts what it was last set to, from when it is counted in until it ends.
TEST(MemoryBudget, CountsEachShareUntilItEnds) {
  MemoryBudget budget(1000);
  MemoryBudget::Share first;
  first.set(300);  // before it is counted in: not yet
  EXPECT_EQ(budget.held(), 0u);
  first.countIn(budget);
  EXPECT_EQ(budget.held(), 300u);
  {
    MemoryBudget::Share second;
    second.countIn(budget);
    second.set(800);
    EXPECT_EQ(budget.held(), 1100u);
    EXPECT_TRUE(budget.wouldPass(0));
    second.set(600);
    EXPECT_EQ(budget.held(), 900u);
    EXPECT_FALSE(budget.wouldPass(0));
    EXPECT_TRUE(budget.wouldPass(101));
    EXPECT_FALSE(budget.wouldPass(100));
    EXPECT_FALSE(budget.hasRoomAgain());  // above seven eighths of the limit
  }
  EXPECT_EQ(budget.held(), 300u);
  EXPECT_TRUE(budget.hasRoomAgain());
  first.set(0);
  EXPECT_EQ(budget.held(), 0u);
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
