#include "telemetry/http/holdings.hpp"

#include <algorithm>

#include "telemetry/large_buffers.hpp"

namespace telemetry::http {

Holdings& Holdings::onThisThread() {
  thread_local Holdings holdings;
  return holdings;
}

bool Holdings::startWaiting(Waiter& waiter, std::size_t bytes, EventLoop& loop,
                            MemoryBudget& budget) {
  while (!budget.admitsWaiter(bytes)) {
    if (waiting_.empty()) return false;
    const auto heaviest = heaviestWaiter();
    if (heaviest->waiter->heldBytes() < bytes) return false;
    shedWaiter(heaviest, Holder::Shortage::kMemory);
  }
  watchOn(loop, budget);
  waiting_.push_back({&waiter, Clock::now()});
  return true;
}

void Holdings::stopWaiting(Waiter& waiter) {
  std::erase_if(waiting_, [&waiter](const Waiting& waiting) { return waiting.waiter == &waiter; });
}

void Holdings::startLingering(Lingerer& lingerer, EventLoop& loop, MemoryBudget& budget,
                              Clock::duration most, Clock::duration silence) {
  watchOn(loop, budget);
  most_ = most;
  silence_ = silence;
  lingerer.since_ = lingerer.heard_ = Clock::now();
  lingering_.push_back(lingerer);
}

std::size_t Holdings::heard(Lingerer& lingerer, std::size_t bytes) {
  lingerer.heard_ = Clock::now();
  lingerer.dropped_ += bytes;
  return lingerer.dropped_;
}

bool Holdings::makeRoom(MemoryBudget& budget, Phase phase, std::size_t bytes) {
  if (budget.admits(phase, bytes)) return true;
  // Where not even every lingering connection of the process could make the room, none goes.
  if (!budget.admitsOnceGone(phase, bytes, Phase::kLingering)) return false;
  while (!budget.admits(phase, bytes)) {
    if (lingering_.empty()) return false;
    shedOldestLingering(Holder::Shortage::kMemory);
  }
  return true;
}

std::size_t Holdings::shedForDescriptors(std::size_t count) {
  std::size_t shed = 0;
  for (; shed < count && !lingering_.empty(); ++shed) {
    shedOldestLingering(Holder::Shortage::kDescriptors);
  }
  for (; shed < count && !waiting_.empty(); ++shed) {
    shedWaiter(heaviestWaiter(), Holder::Shortage::kDescriptors);
  }
  return shed;
}

void Holdings::afterWork(EventLoop& loop) {
  if (!large_buffers::usedSinceAsked()) return;
  loop.setAlarm(Clock::now() + large_buffers::kKeptFor, kept_buffers_release_);
}

void Holdings::KeptBuffersRelease::onEvents(std::uint32_t) { large_buffers::giveBack(); }

void Holdings::onEvents(std::uint32_t) {
  if (!waiting_.empty() && budget_->hasRoomAgain()) retryWaiters();
  const Clock::time_point now = Clock::now();
  // The list is in the order the connections began to linger: those past the most in all
  // lead it. Silence is looked for throughout, a few times in each of its spans.
  while (!lingering_.empty() && now - lingering_.front().since_ >= most_) {
    shedOldestLingering(Holder::Shortage::kTime);
  }
  if (!lingering_.empty() && now - swept_ >= silence_ / 5) {
    swept_ = now;
    closeSilentLingering(now);
  }
  while (!lingering_.empty() && budget_->held() > budget_->limit()) {
    shedOldestLingering(Holder::Shortage::kMemory);
  }
  if (!waiting_.empty() || !lingering_.empty()) loop_->setAlarm(now + kLookEvery, *this);
}

// The first of either list to come sets the alarm; it is set again while either holds one.
// Both lists are empty before their loop goes, as its connections leave them before they are
// destroyed.
void Holdings::watchOn(EventLoop& loop, MemoryBudget& budget) {
  if (waiting_.empty() && lingering_.empty()) {
    loop_ = &loop;
    budget_ = &budget;
    swept_ = Clock::now();
    loop.setAlarm(swept_ + kLookEvery, *this);
  }
}

// Each waiter tries in the order they came; one that reads on leaves the list meanwhile, and
// none of them sheds another.
void Holdings::retryWaiters() {
  std::vector<Waiter*> trying;
  trying.reserve(waiting_.size());
  for (const Waiting& waiting : waiting_) trying.push_back(waiting.waiter);
  for (Waiter* waiter : trying) waiter->retry();
}

void Holdings::closeSilentLingering(Clock::time_point now) {
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    Lingerer& lingerer = *it++;
    if (now - lingerer.heard_ < silence_) continue;
    lingerer.unlink();
    lingerer.shed(Holder::Shortage::kTime);
  }
}

// Of two as heavy, the first: the one that has waited longer.
std::vector<Holdings::Waiting>::iterator Holdings::heaviestWaiter() {
  return std::max_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
    return a.waiter->heldBytes() < b.waiter->heldBytes();
  });
}

void Holdings::shedWaiter(std::vector<Waiting>::iterator waiting, Holder::Shortage shortage) {
  Waiter& waiter = *waiting->waiter;
  waiting_.erase(waiting);
  waiter.shed(shortage);
}

void Holdings::shedOldestLingering(Holder::Shortage shortage) {
  Lingerer& lingerer = lingering_.front();
  lingerer.unlink();
  lingerer.shed(shortage);
}

}  // namespace telemetry::http
