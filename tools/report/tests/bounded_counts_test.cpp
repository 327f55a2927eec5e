/*
 * Checks the two counters that work in bounded memory, one for texts and one for distinct 32-bit
 * values. Each must be exact while its input is small. Each is then fed far more than it can hold
 * and compared with the known truth, from which it may differ only by the error it states itself.
 */
#include "tools/report/bounded_counts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace telemetry::log_report {
namespace {

TEST(TopCounts, CountsExactlyWithinItsCapacity) {
  TopCounts counts(4);
  for (const char* text : {"a", "b", "a", "c", "a", "b", "d"}) counts.add(text, 1);
  EXPECT_EQ(counts.countOf("a"), 3u);
  EXPECT_EQ(counts.countOf("b"), 2u);
  EXPECT_EQ(counts.countOf("d"), 1u);
  EXPECT_EQ(counts.countOf("e"), 0u);
  EXPECT_EQ(counts.maxError(), 0u);
}

// Past its capacity: every text counted more often than the error bound is kept, each count is
// over by at most that bound, and the bound is at most the total over the capacity.
TEST(TopCounts, KeepsTheFrequentTextsWithinItsErrorBound) {
  constexpr std::size_t kCapacity = 100;
  TopCounts counts(kCapacity);
  std::map<std::string, std::uint64_t> truth;
  std::uint64_t total = 0;
  // The weights add up to 257144, so the error may be 2571 at most. Each frequent text weighs
  // about 8570 and has to be kept, though some 133000 rare texts compete for the 100 places.
  for (int i = 0; i < 200000; ++i) {
    // Ten frequent texts among a stream of texts seen once each.
    const std::string text =
        i % 3 == 0 ? "frequent " + std::to_string(i % 10) : "rare " + std::to_string(i);
    const std::uint64_t weight = i % 7 == 0 ? 3 : 1;
    counts.add(text, weight);
    truth[text] += weight;
    total += weight;
  }
  const std::uint64_t error = counts.maxError();
  EXPECT_GT(error, 0u);
  EXPECT_LE(error, total / kCapacity);
  for (const auto& [text, count] : truth) {
    if (count <= error) continue;
    SCOPED_TRACE(text);
    EXPECT_GE(counts.countOf(text), count);
    EXPECT_LE(counts.countOf(text), count + error);
  }
  EXPECT_EQ(counts.entries().size(), kCapacity);
}

TEST(TopCounts, KeepsTheFirstBytesOfALongText) {
  TopCounts counts(2);
  counts.add(std::string(5000, 'x') + "a", 1);
  counts.add(std::string(5000, 'x') + "b", 1);
  // The texts differ only past the bytes that are kept, so they share one entry.
  EXPECT_EQ(counts.entries().size(), 1u);
  EXPECT_EQ(counts.entries().front().text.size(), TopCounts::kMaxTextBytes);
  EXPECT_EQ(counts.countOf(std::string(5000, 'x')), 2u);
}

TEST(DistinctCount, CountsExactlyThenEstimatesWithinItsStatedError) {
  DistinctCount distinct;
  for (std::uint32_t i = 0; i < DistinctCount::kExactBound; ++i) {
    // Adding each value twice shows that repeats do not count. The odd factor maps different i to
    // different 32-bit values.
    distinct.add(i * 2654435761u);
    distinct.add(i * 2654435761u);
  }
  EXPECT_TRUE(distinct.exact());
  EXPECT_EQ(distinct.count(), DistinctCount::kExactBound);
  for (const std::uint32_t size : {100000u, 1000000u, 5000000u}) {
    DistinctCount values;
    for (std::uint32_t i = 0; i < size; ++i) values.add(i * 2654435761u + 7);
    EXPECT_FALSE(values.exact());
    const double relative =
        std::abs(static_cast<double>(values.count()) - size) / static_cast<double>(size);
    EXPECT_LT(relative, 4 * DistinctCount::kStandardError) << size << ": " << values.count();
  }
}

}  // namespace
}  // namespace telemetry::log_report
