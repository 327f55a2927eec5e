#include "telemetry/large_buffers.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace telemetry::large_buffers {
namespace {

// A large request takes about this many large buffers: its texts, record and reply, and the
// sixteen blocks in which the reader gathers a value of 1 MiB.
constexpr std::size_t kMostBuffers = 32;

std::atomic<std::size_t> bound_per_thread{0};

struct Kept {
  std::vector<std::string> buffers;
  std::size_t bytes = 0;
  bool used = false;
};

Kept& kept() {
  thread_local Kept buffers;
  return buffers;
}

// The kept buffer with the least capacity that still holds `size` bytes, and no more than twice
// that, so that a small need does not take the room that a large one will want; end() when
// there is none.
std::vector<std::string>::iterator smallestHolding(Kept& held, std::size_t size) {
  auto best = held.buffers.end();
  for (auto it = held.buffers.begin(); it != held.buffers.end(); ++it) {
    const std::size_t capacity = it->capacity();
    if (capacity >= size && capacity / 2 <= size &&
        (best == held.buffers.end() || capacity < best->capacity())) {
      best = it;
    }
  }
  return best;
}

}  // namespace

void setUpAllocator() { ::mallopt(M_MMAP_THRESHOLD, int(kMappedFrom)); }

std::size_t boundPerThreadFor(std::size_t budget_limit, std::size_t threads) {
  constexpr std::size_t kMostPerThread = 32 << 20;
  return std::min(kMostPerThread, budget_limit / 4 / std::max<std::size_t>(threads, 1));
}

void setBoundPerThread(std::size_t bytes) {
  bound_per_thread.store(bytes, std::memory_order_relaxed);
}

void grow(std::string& buffer, std::size_t size) {
  Kept& held = kept();
  const auto found = size >= kLarge ? smallestHolding(held, size) : held.buffers.end();
  std::string room;
  if (found == held.buffers.end()) {
    // Twice the room, as a string grows by itself, so that a text written piece by piece
    // makes room a few times only.
    room.reserve(std::max(size, 2 * buffer.capacity()));
  } else {
    room = std::move(*found);
    held.buffers.erase(found);
    held.bytes -= room.capacity();
    held.used = true;
  }
  room.assign(buffer);
  buffer.swap(room);
  recycle(room);
}

void recycle(std::string& buffer) {
  std::string taken;
  taken.swap(buffer);
  const std::size_t capacity = taken.capacity();
  const std::size_t bound = bound_per_thread.load(std::memory_order_relaxed);
  if (capacity < kLarge || capacity > bound) return;
  // The buffers kept longest go first: those of the requests that the thread serves now are
  // the ones its next requests will want.
  Kept& held = kept();
  while (held.buffers.size() == kMostBuffers || held.bytes + capacity > bound) {
    held.bytes -= held.buffers.front().capacity();
    held.buffers.erase(held.buffers.begin());
  }
  taken.clear();
  held.buffers.push_back(std::move(taken));
  held.bytes += capacity;
  held.used = true;
}

std::size_t keptBytes() { return kept().bytes; }

bool usedSinceAsked() { return std::exchange(kept().used, false); }

void giveBack() {
  Kept& held = kept();
  held.buffers.clear();
  held.buffers.shrink_to_fit();
  held.bytes = 0;
  ::malloc_trim(0);
}

void noteFreed(std::size_t bytes) {
  kept().used = true;
  constexpr std::size_t kAskEvery = 4 << 20;
  static std::atomic<std::size_t> freed{0};
  if (freed.fetch_add(bytes, std::memory_order_relaxed) + bytes < kAskEvery) return;
  freed.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

}  // namespace telemetry::large_buffers
