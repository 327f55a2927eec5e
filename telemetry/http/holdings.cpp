#include "telemetry/http/holdings.hpp"

#include <vector>

#include "telemetry/large_buffers.hpp"

namespace telemetry::http {

Holdings& Holdings::onThisThread() {
  thread_local Holdings holdings;
  return holdings;
}

bool Holdings::startWaiting(Holder& holder, std::size_t bytes, EventLoop& loop,
                            MemoryBudget& budget) {
  while (!budget.admitsWaiter(bytes)) {
    if (waiting_.empty()) return false;
    Holder& heaviest_waiter = heaviest(waiting_);
    if (heaviest_waiter.heldBytes() < bytes) return false;
    shed(heaviest_waiter, Holder::Shortage::kMemory);
  }
  watchOn(loop, budget);
  holder.since_ = Clock::now();
  waiting_.push_back(holder);
  return true;
}

void Holdings::startLingering(Holder& holder, EventLoop& loop, MemoryBudget& budget,
                              Clock::duration most, Clock::duration silence) {
  watchOn(loop, budget);
  most_ = most;
  silence_ = silence;
  holder.since_ = holder.heard_ = Clock::now();
  lingering_.push_back(holder);
}

bool Holdings::makeRoom(MemoryBudget& budget, Phase phase, std::size_t bytes) {
  if (budget.admits(phase, bytes)) return true;
  // Where not even every lingering connection of the process could make the room, none goes.
  if (!budget.admitsOnceGone(phase, bytes, Phase::kLingering)) return false;
  while (!budget.admits(phase, bytes)) {
    if (lingering_.empty()) return false;
    shed(lingering_.front(), Holder::Shortage::kMemory);
  }
  return true;
}

std::size_t Holdings::shedForDescriptors(std::size_t count) {
  std::size_t shed_count = 0;
  for (; shed_count < count && !lingering_.empty(); ++shed_count) {
    shed(lingering_.front(), Holder::Shortage::kDescriptors);
  }
  for (; shed_count < count && !waiting_.empty(); ++shed_count) {
    shed(heaviest(waiting_), Holder::Shortage::kDescriptors);
  }
  return shed_count;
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
    shed(lingering_.front(), Holder::Shortage::kTime);
  }
  if (!lingering_.empty() && now - swept_ >= silence_ / 5) {
    swept_ = now;
    closeSilentLingering(now);
  }
  while (!lingering_.empty() && budget_->held() > budget_->limit()) {
    shed(lingering_.front(), Holder::Shortage::kMemory);
  }
  if (!waiting_.empty() || !lingering_.empty()) loop_->setAlarm(now + kLookEvery, *this);
}

// The first of either list to come sets the alarm; it is set again while either holds one.
// Both lists are empty before their loop goes, as its connections leave them when they are
// destroyed.
void Holdings::watchOn(EventLoop& loop, MemoryBudget& budget) {
  if (waiting_.empty() && lingering_.empty()) {
    loop_ = &loop;
    budget_ = &budget;
    swept_ = Clock::now();
    loop.setAlarm(swept_ + kLookEvery, *this);
  }
}

// Each waiter tries in the order they came; one that reads on leaves the list meanwhile.
void Holdings::retryWaiters() {
  std::vector<Holder*> trying;
  for (Holder& holder : waiting_) trying.push_back(&holder);
  for (Holder* holder : trying) {
    if (holder->hook_.is_linked()) holder->retry();
  }
}

void Holdings::closeSilentLingering(Clock::time_point now) {
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    Holder& holder = *it++;
    if (now - holder.heard_ >= silence_) shed(holder, Holder::Shortage::kTime);
  }
}

// Of two as heavy, the first: the one that has waited longer.
Holder& Holdings::heaviest(List& list) {
  Holder* heaviest = &list.front();
  for (Holder& holder : list) {
    if (holder.heldBytes() > heaviest->heldBytes()) heaviest = &holder;
  }
  return *heaviest;
}

void Holdings::shed(Holder& holder, Holder::Shortage shortage) {
  holder.hook_.unlink();
  holder.shed(shortage);
}

}  // namespace telemetry::http
