#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace telemetry {

// What a connection is doing while it waits, as the budget counts what it holds. Each phase
// has its own rule for what gives way when memory runs short:
//
//   phase       holds                                   when the budget is spent
//   kIdle       its socket and peer text                nothing: never shed for memory
//   kHeader     a request line and fields in progress   refused with 431 once it would pass
//                                                       the headers' share
//   kBody       a body being read, its chunk lines and  waits, unread, for room
//               trailer, the replies owed before it
//   kWaiting    what it read before it waited           bounded in number and bytes; past
//                                                       that the heaviest go, with 503
//   kReplying   replies the peer has not taken yet      nothing: they are answered
//   kLingering  what it needs to drop what the peer     closed first, the oldest first
//               still sends after its last reply
enum class Phase : std::uint8_t { kIdle, kHeader, kBody, kWaiting, kReplying, kLingering };
inline constexpr std::size_t kPhases = std::size_t(Phase::kLingering) + 1;

// What a connection holds: its phase, and the bytes it is counted for.
struct Holding {
  Phase phase = Phase::kIdle;
  std::size_t bytes = 0;

  bool operator==(const Holding&) const = default;
};

// The memory that the connections of the process hold while they wait, counted in one place
// against one limit, phase by phase. Each connection reports what it holds through a Share;
// the sums are read by every thread without a lock.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // What every connection holds, and what those in `phase` hold; how many are in it.
  std::size_t held() const;
  std::size_t held(Phase phase) const { return of(phase).bytes.load(std::memory_order_relaxed); }
  std::size_t connections(Phase phase) const {
    return of(phase).connections.load(std::memory_order_relaxed);
  }

  // Whether a connection in `phase` may come to hold `more` bytes than it is counted for:
  // everything held stays within the limit, and what headers in progress hold within their
  // share of it, a quarter, so that headers that never end leave room for the bodies.
  bool admits(Phase phase, std::size_t more) const;
  // Whether it would, once every connection in `gone` had gone.
  bool admitsOnceGone(Phase phase, std::size_t more, Phase gone) const;
  // Whether one more connection holding `bytes` may wait for room: those that wait hold at
  // most an eighth of the limit, and at most kMostWaiting of them wait.
  bool admitsWaiter(std::size_t bytes) const;
  // Whether the connections hold so little again that those that wait may try once more.
  bool hasRoomAgain() const { return held() <= limit_ - limit_ / 8; }

  static constexpr std::size_t kMostWaiting = 1024;

  // Counts one connection more in `phase`, holding `bytes`, or one less; for the connections
  // whose holding is fixed by their phase (an idle one, a lingering one), which carry no
  // Share.
  void enter(Phase phase, std::size_t bytes);
  void leave(Phase phase, std::size_t bytes);

  // What one connection holds, counted in the budget under its phase, and taken off again
  // when it ends.
  class Share {
   public:
    Share() = default;
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Counts the share, as one connection, against `budget` from now on; the budget must
    // outlive the share.
    void countIn(MemoryBudget& budget);
    // Takes it out of its budget, holding nothing, until it is counted in again.
    void leave();
    // The connection now holds `holding`.
    void set(Holding holding);
    Holding holding() const { return {phase_, bytes_}; }

   private:
    MemoryBudget* budget_ = nullptr;
    // No connection holds 4 GiB: a header or a body is bounded at about 1 MiB, and the room
    // set aside for a body at sixteen times that.
    std::uint32_t bytes_ = 0;
    Phase phase_ = Phase::kIdle;
  };

 private:
  bool admitsBeside(Phase phase, std::size_t more, std::size_t freed) const;

  // Each phase's sums on a cache line of their own, as threads change them all the time.
  struct alignas(64) Sums {
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> connections{0};
  };
  const Sums& of(Phase phase) const { return sums_[std::size_t(phase)]; }
  Sums& of(Phase phase) { return sums_[std::size_t(phase)]; }

  const std::size_t limit_;
  std::array<Sums, kPhases> sums_;
};

// The budget of a process that `memory_limit` bounds (its cgroup's limit, if any) on a machine
// with `machine_memory` bytes: half of the limit, the rest being the process's fixed cost, the
// allocator's slack, the large buffers that each thread keeps and what is made while a request
// is served, on each thread; where no limit is set, the smaller of 2 GiB and half the
// machine's memory, for a host that sets no limit has memory to spare, but not all of it.
std::size_t memoryBudgetFor(std::optional<std::uint64_t> memory_limit,
                            std::uint64_t machine_memory);

// memoryBudgetFor this process: its cgroups' limit and the machine's memory.
std::size_t processMemoryBudget();

}  // namespace telemetry
