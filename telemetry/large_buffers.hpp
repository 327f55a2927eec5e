#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The process's memory policy beside the heap: what the allocator maps on its own, the large
// buffers that each thread keeps from one large request to the next, and when both are given
// back to the system.
//
// The buffers of a megabyte or more that one large request takes (the text of its version, its
// record, its reply) would each take a fresh page from the system for every 4 KiB written to
// them, and those pages cost more than all the rest of the request. So each thread keeps the
// large buffers that it has finished with, up to a bound, for its next large request to reuse,
// and gives them back to the system once it has gone kKeptFor without one.
namespace telemetry::large_buffers {

// A buffer is large from this capacity, half the size from which the allocator maps each block
// on its own (kMappedFrom): smaller ones it keeps and reuses itself, and the heap that these
// come from gives its free top back to the system as soon as it grows past that size.
inline constexpr std::size_t kLarge = 64 * 1024;
inline constexpr std::size_t kMappedFrom = 2 * kLarge;

// How long a thread keeps its large buffers after it last kept or reused one.
inline constexpr std::chrono::milliseconds kKeptFor{100};

// Has the allocator map each block of kMappedFrom or more on its own, so that freeing one
// gives its memory back to the system at once. Left to itself the allocator raises this bound
// each time such a block is freed, and then keeps the next ones in heaps that seldom shrink.
// Once, at start-up, before any thread but the caller's.
void setUpAllocator();

// What each of `threads` threads may keep, given the budget `budget_limit` for what the
// connections hold: its share of a quarter of it, and at most 32 MiB, about what two of the
// largest requests take.
std::size_t boundPerThreadFor(std::size_t budget_limit, std::size_t threads);

// Sets the most that each thread keeps; 0, the bound until it is set, keeps nothing.
void setBoundPerThread(std::size_t bytes);

// reserve() for a `buffer` with less room than `size`.
void grow(std::string& buffer, std::size_t size);

// Gives `buffer` room for `size` bytes with its content unchanged, in a buffer that this thread
// keeps where one has the room and not twice as much (the smallest such), else in a new one of
// at least twice its room. The buffer that this replaces is recycled in turn. Inline, as every
// log record and reply asks, and nearly all of them have the room already.
inline void reserve(std::string& buffer, std::size_t size) {
  if (size > buffer.capacity()) grow(buffer, size);
}

// Leaves `buffer` empty and holding no memory. Its memory is kept for this thread's next large
// request when it is large and within the bound, the buffers kept longest freed to make room
// for it; otherwise it is freed.
void recycle(std::string& buffer);

// What this thread keeps, in bytes of capacity.
std::size_t keptBytes();

// Whether this thread has kept or reused a buffer, or freed connections' memory, since it last
// asked; asking resets it. Its event loop asks after each turn's work, and gives back what it
// can kKeptFor after the last time it was told so.
bool usedSinceAsked();

// Frees what this thread keeps, and asks the allocator to give back the pages that the
// smaller blocks leave free between others in the heaps.
void giveBack();

// `bytes` of connections' memory were freed on this thread. Connections that end by the
// thousand free their memory in many small blocks, which the allocator keeps for later rather
// than giving back: once 4 MiB have been freed, by any thread, since it was last asked, and
// once this thread has gone kKeptFor without more, it is asked to give back what it can.
void noteFreed(std::size_t bytes);

}  // namespace telemetry::large_buffers
