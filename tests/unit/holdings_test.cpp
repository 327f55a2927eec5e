#include "telemetry/http/holdings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace telemetry::http {
namespace {

using namespace std::chrono_literals;

// What was shed, in order, by name and for what.
struct Sheds {
  std::vector<std::string> names;
};

// A waiter of a given weight, counted in the budget as a connection counts itself while it
// waits, that notes when it is shed and, when it retries, reads on unless told otherwise.
class FakeWaiter final : public Waiter {
 public:
  FakeWaiter(std::string name, std::size_t bytes, Sheds& sheds)
      : name_(std::move(name)), bytes_(bytes), sheds_(sheds) {}
  ~FakeWaiter() override { Holdings::onThisThread().stopWaiting(*this); }

  // Whether it may wait, as the holdings decide.
  bool startWaiting(EventLoop& loop, MemoryBudget& budget) {
    if (!Holdings::onThisThread().startWaiting(*this, bytes_, loop, budget)) return false;
    share_.countIn(budget);
    share_.set({Phase::kWaiting, bytes_});
    return true;
  }

  void onEvents(std::uint32_t) override {}
  void shed(Shortage shortage) override {
    share_.leave();
    sheds_.names.push_back(name_ + (shortage == Shortage::kDescriptors ? " for descriptors" : ""));
  }
  void retry() override {
    ++retries;
    if (reads_on) Holdings::onThisThread().stopWaiting(*this);
  }
  std::size_t heldBytes() const override { return bytes_; }

  int retries = 0;
  bool reads_on = true;

 private:
  std::string name_;
  std::size_t bytes_;
  Sheds& sheds_;
  MemoryBudget::Share share_;
};

// A lingering connection that notes when it is shed.
class FakeLingerer final : public Lingerer {
 public:
  FakeLingerer(std::string name, Sheds& sheds) : name_(std::move(name)), sheds_(sheds) {}
  void onEvents(std::uint32_t) override {}
  void shed(Shortage shortage) override {
    sheds_.names.push_back(name_ + (shortage == Shortage::kTime ? " after its time" : ""));
  }
  std::size_t heldBytes() const override { return 100; }

 private:
  std::string name_;
  Sheds& sheds_;
};

// Past the waiters' bound, the heaviest waiter goes, and of two as heavy the one that has
// waited longer; a newcomer heavier than every waiter is the one that goes.
TEST(Holdings, ShedsTheHeaviestWaiterAndOfTwoAsHeavyTheOneThatWaitedLonger) {
  EventLoop loop;
  MemoryBudget budget(8000);  // waiters: at most 1000 bytes
  Sheds sheds;
  std::vector<std::unique_ptr<FakeWaiter>> waiters;
  const auto arrive = [&](const std::string& name, std::size_t bytes) {
    waiters.push_back(std::make_unique<FakeWaiter>(name, bytes, sheds));
    return waiters.back()->startWaiting(loop, budget);
  };
  EXPECT_TRUE(arrive("a", 300));
  EXPECT_TRUE(arrive("b", 300));
  EXPECT_TRUE(arrive("c", 200));
  EXPECT_TRUE(sheds.names.empty());
  // 800 wait, and 300 more pass the bound: of a and b, as heavy, a has waited longer.
  EXPECT_TRUE(arrive("d", 300));
  EXPECT_EQ(sheds.names, std::vector<std::string>{"a"});
  // b, c and d wait; one heavier than any of them goes itself.
  EXPECT_FALSE(arrive("e", 400));
  EXPECT_EQ(sheds.names, std::vector<std::string>{"a"});
  EXPECT_EQ(Holdings::onThisThread().shedForDescriptors(1), 1u);
  EXPECT_EQ(sheds.names, (std::vector<std::string>{"a", "b for descriptors"}));
}

// Once the budget has room again, every waiter tries, in the order they came, on the loop's
// alarm; one that does not read on waits and tries again.
TEST(Holdings, WaitersTryAgainOnceThereIsRoom) {
  EventLoop loop;
  MemoryBudget budget(8000);
  Sheds sheds;
  FakeWaiter first("first", 100, sheds);
  FakeWaiter second("second", 100, sheds);
  second.reads_on = false;
  MemoryBudget::Share others;
  others.countIn(budget);
  others.set({Phase::kBody, 7400});  // with the waiters, above seven eighths
  ASSERT_TRUE(first.startWaiting(loop, budget));
  ASSERT_TRUE(second.startWaiting(loop, budget));
  const auto start = EventLoop::Clock::now();
  while (EventLoop::Clock::now() - start < 50ms) loop.runOnce();
  EXPECT_EQ(first.retries + second.retries, 0);
  others.set({Phase::kBody, 1000});
  while (first.retries == 0 && EventLoop::Clock::now() - start < 2s) loop.runOnce();
  EXPECT_EQ(first.retries, 1);
  EXPECT_EQ(second.retries, 1);
  while (second.retries < 2 && EventLoop::Clock::now() - start < 2s) loop.runOnce();
  EXPECT_EQ(first.retries, 1) << "a waiter that read on tried again";
  EXPECT_EQ(second.retries, 2);
}

// Lingering connections close, the oldest first, when the budget is spent or descriptors run
// out, and each once it has lingered the most in all or been silent too long.
TEST(Holdings, ClosesTheOldestLingeringFirstAndEachAfterItsTime) {
  EventLoop loop;
  MemoryBudget budget(8000);
  Holdings& holdings = Holdings::onThisThread();
  Sheds sheds;
  FakeLingerer first("first", sheds), second("second", sheds), third("third", sheds);
  for (FakeLingerer* lingerer : {&first, &second, &third}) {
    holdings.startLingering(*lingerer, loop, budget, 200ms, 80ms);
  }
  EXPECT_EQ(holdings.shedForDescriptors(1), 1u);
  EXPECT_EQ(sheds.names, std::vector<std::string>{"first"});
  const auto start = EventLoop::Clock::now();
  // The third is heard from now and then, and lingers on until the most in all; the second,
  // silent, goes after its silence.
  while (sheds.names.size() < 3 && EventLoop::Clock::now() - start < 2s) {
    holdings.heard(third, 1);
    loop.runOnce();
  }
  const auto took = EventLoop::Clock::now() - start;
  EXPECT_EQ(sheds.names,
            (std::vector<std::string>{"first", "second after its time", "third after its time"}));
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);

  FakeLingerer oldest("oldest", sheds), newest("newest", sheds);
  holdings.startLingering(oldest, loop, budget, 20s, 20s);
  holdings.startLingering(newest, loop, budget, 20s, 20s);
  MemoryBudget::Share others;
  others.countIn(budget);
  others.set({Phase::kBody, 7950});
  EXPECT_TRUE(holdings.makeRoom(budget, Phase::kBody, 50));  // nothing to close
  EXPECT_EQ(sheds.names.size(), 3u);
  others.set({Phase::kBody, 8100});
  while (sheds.names.size() < 5 && EventLoop::Clock::now() - start < 3s) loop.runOnce();
  EXPECT_EQ(sheds.names[3], "oldest");
  EXPECT_EQ(sheds.names[4], "newest");
}

}  // namespace
}  // namespace telemetry::http
