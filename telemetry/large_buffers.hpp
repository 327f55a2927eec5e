#pragma once

#include <cstddef>
#include <string>

// The buffers of a megabyte or more that one large request takes (the text of its version, its
// record, its reply) would each take a fresh page from the system for every 4 KiB written to
// them, and those pages cost more than all the rest of the request. So each thread keeps the
// large buffers that it has finished with, up to a bound, for its next large request to reuse,
// and gives them back to the system once it has gone a while without one.
namespace telemetry::large_buffers {

// A buffer is large from this capacity, half the size from which the allocator maps each block
// on its own: smaller ones it keeps and reuses itself, and the heap that these come from gives
// its free top back to the system as soon as it grows past that size.
inline constexpr std::size_t kLarge = 64 * 1024;

// Sets the most that each thread keeps; 0, the bound until it is set, keeps nothing.
void setBoundPerThread(std::size_t bytes);

// reserve() for a `buffer` with less room than `size`.
void makeRoom(std::string& buffer, std::size_t size);

// Gives `buffer` room for `size` bytes with its content unchanged, in a buffer that this thread
// keeps where one has the room and not twice as much (the smallest such), else in a new one of
// at least twice its room. The buffer that this replaces is kept in turn. Inline, as every log
// record and reply asks, and nearly all of them have the room already.
inline void reserve(std::string& buffer, std::size_t size) {
  if (size > buffer.capacity()) makeRoom(buffer, size);
}

// Leaves `buffer` empty and holding no memory. Its memory is kept when it is large and within
// the bound, the buffers kept longest freed to make room for it; otherwise it is freed.
void keep(std::string& buffer);

// What this thread keeps, in bytes of capacity.
std::size_t keptBytes();

// Whether this thread has kept or reused a buffer since it last asked; asking resets it.
bool usedSinceAsked();

// Frees what this thread keeps.
void release();

}  // namespace telemetry::large_buffers
