#include "tools/report/bounded_counts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <string_view>

#include "tools/report/summary.hpp"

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

// A text kept to its first bytes never ends inside a character, and says it was cut.
TEST(TopCounts, KeepsWholeCharactersOfALongTextAndMarksItCut) {
  const std::string day = "\xe6\x97\xa5";       // three bytes
  const std::string grin = "\xf0\x9f\x98\x80";  // four
  const struct {
    std::string text;
    std::string kept;
  } cases[] = {
      {[&] {
         std::string text;
         for (int i = 0; i < 1000; ++i) text += day;
         return text;
       }(),
       [&] {
         std::string kept;
         for (int i = 0; i < 341; ++i) kept += day;
         return kept;
       }()},
      {"ab" +
           [&] {
             std::string text;
             for (int i = 0; i < 300; ++i) text += grin;
             return text;
           }(),
       "ab" +
           [&] {
             std::string kept;
             for (int i = 0; i < 255; ++i) kept += grin;
             return kept;
           }()},
      // Bytes that are no character are cut where they are.
      {std::string(2000, '\x80'), std::string(1024, '\x80')},
      {std::string(1023, 'x') + day, std::string(1023, 'x')},
      {std::string(1021, 'x') + day + "y", std::string(1021, 'x') + day},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept.size());
    TopCounts counts(2);
    counts.add(c.text, 1);
    ASSERT_EQ(counts.entries().size(), 1u);
    EXPECT_EQ(counts.entries().front().text, c.kept);
    EXPECT_EQ(counts.entries().front().cut, c.text.size() > TopCounts::kMaxTextBytes);
  }
  TopCounts whole(2);
  whole.add(std::string(1024, 'x'), 1);
  EXPECT_FALSE(whole.entries().front().cut);
}

// Two counts merged: no text is under, none over by more than the merged bound, and that bound
// is at most the sum of theirs plus what the merge itself leaves out.
TEST(TopCounts, MergesWithinTheSumOfTheirErrors) {
  constexpr std::size_t kCapacity = 50;
  TopCounts a(kCapacity), b(kCapacity);
  std::map<std::string, std::uint64_t> truth;
  std::uint64_t total = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string text =
        i % 4 == 0 ? "frequent " + std::to_string(i % 12) : "rare " + std::to_string(i);
    (i % 3 == 0 ? a : b).add(text, 1);
    ++truth[text];
    ++total;
  }
  const std::uint64_t before = a.maxError() + b.maxError();
  a.merge(b);
  EXPECT_GE(a.maxError(), before);
  EXPECT_LE(a.maxError(), 2 * total / kCapacity);
  EXPECT_LE(a.entries().size(), kCapacity);
  for (const auto& [text, count] : truth) {
    SCOPED_TRACE(text);
    if (count > a.maxError()) {
      EXPECT_GE(a.countOf(text), count) << "kept, and not under";
    }
    if (a.countOf(text) > 0) {
      EXPECT_LE(a.countOf(text), count + a.maxError());
    }
  }
}

// Within its bound a summary counts exactly; past it the tables that grew large go on in
// bounded form, within their stated errors, while the small ones stay exact.
TEST(Summary, CountsExactlyWithinItsBoundThenInBoundedForm) {
  constexpr int kReports = 200000;
  const auto fill = [](Summary& summary) {
    for (int i = 0; i < kReports; ++i) {
      const std::string model = i % 5 == 0 ? "base" : "m" + std::to_string(i);
      const std::string version = i % 2 == 0 ? "1.4.2" : "1.3.0";
      summary.addClient({2026, 12, static_cast<std::uint8_t>(1 + i % 28), 9, 0, 0},
                        {static_cast<std::uint32_t>(i * 2654435761u), version, model});
    }
    summary.settle();
  };
  MemoryBound roomy(1 << 30);
  Summary exact(&roomy);
  fill(exact);
  EXPECT_EQ(exact.bounded, nullptr);
  EXPECT_EQ(exact.models.countOf("base"), kReports / 5u);
  EXPECT_EQ(exact.models.size(), kReports * 4 / 5 + 1u);
  EXPECT_EQ(exact.iphashes.size(), static_cast<std::size_t>(kReports));

  MemoryBound tight(2 << 20);
  Summary bounded(&tight);
  fill(bounded);
  ASSERT_NE(bounded.bounded, nullptr);
  EXPECT_TRUE(bounded.bounded->models_moved);
  EXPECT_TRUE(bounded.bounded->iphashes_moved);
  EXPECT_FALSE(bounded.bounded->versions_moved) << "two versions stay exact";
  EXPECT_EQ(bounded.versions.countOf("1.4.2"), kReports / 2u);
  const std::uint64_t error = bounded.bounded->models.maxError();
  EXPECT_GT(error, 0u);
  EXPECT_LE(error, 2u * kReports / BoundedCounts::kTextsKept);
  EXPECT_GE(bounded.bounded->models.countOf("base"), kReports / 5u);
  EXPECT_LE(bounded.bounded->models.countOf("base"), kReports / 5u + error);
  EXPECT_LE(bounded.models.size(), 40000u) << "the buffer was moved as it filled";
  const double connections = static_cast<double>(bounded.bounded->iphashes.count());
  EXPECT_NEAR(connections, kReports, 4 * DistinctCount::kStandardError * kReports);
  std::uint64_t hours = 0;
  bounded.forEachCell([&](HourKey, std::string_view, std::uint64_t count) { hours += count; });
  EXPECT_EQ(hours, static_cast<std::uint64_t>(kReports)) << "the versions by hour stay exact";
}

// Merged, the reports of each version by hour are those of both, whatever index each table
// gave the version, those past the first ones of an hour included.
TEST(Summary, MergesTheReportsOfEachVersionByHour) {
  std::map<std::pair<HourKey, std::string>, std::uint64_t> truth;
  Summary a, b;
  for (int i = 0; i < 5000; ++i) {
    const std::string version = "1." + std::to_string((i * 37) % (i % 2 == 0 ? 150 : 70));
    const auto hour = static_cast<std::uint8_t>(i % 5);
    (i % 3 == 0 ? a : b).addClient({2026, 12, 21, hour, 0, 0}, {1, version, "m"});
    ++truth[{2026122100 + hour, version}];
  }
  a.merge(std::move(b));
  std::map<std::pair<HourKey, std::string>, std::uint64_t> merged;
  a.forEachCell([&](HourKey hour, std::string_view version, std::uint64_t count) {
    merged[{hour, std::string(version)}] += count;
  });
  EXPECT_EQ(merged, truth);
  EXPECT_GT(a.versions.size(), Summary::kDenseVersions);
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
