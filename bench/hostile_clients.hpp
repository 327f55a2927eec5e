#pragma once

// The clients of bench/hostile_mix: attackers that each stop at a chosen point of a request and
// hold their connection, driven by one epoll loop on the calling thread, and a prober that
// sends fresh well-behaved reports at a steady rate on a thread of its own.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace telemetry::bench {

using Clock = std::chrono::steady_clock;

inline constexpr unsigned short kPort = 9999;
// Processes that AttackerProcesses spreads the attackers over.
inline constexpr unsigned kAttackerProcesses = 4;

// What every client of a group does once connected.
struct Errand {
  std::string bytes;         // sent as fast as the service takes them
  bool reads_reply = false;  // then reads one whole reply, whatever its status
  int receive_buffer = 0;    // SO_RCVBUF set before connecting; 0 keeps the default
  // Then one more byte of `trickle_byte` this often; zero sends nothing more.
  std::chrono::milliseconds trickle{0};
  char trickle_byte = 'a';
};

// When a group's clients go.
enum class Leaving {
  kAtEnd,        // with everyone, when the attack ends
  kMidway,       // earlier, with an orderly close (FIN)
  kResetMidway,  // earlier, with a reset (RST: SO_LINGER of 0)
};

struct Group {
  std::size_t count = 0;
  Errand errand;
  Leaving leaving = Leaving::kAtEnd;
  // Groups of a later wave start connecting once every client of the earlier ones has.
  // started to.
  unsigned wave = 0;
};

// How the clients of a set of groups fared.
struct Tally {
  std::size_t clients = 0;
  std::size_t connected = 0;  // the handshake completed; the service may not have accepted
  std::size_t failed = 0;     // no connection
  std::size_t done = 0;       // ran their whole errand
  std::size_t fins = 0;       // saw the service close its side, and held on
  std::size_t resets = 0;     // were reset by the service, or failed to send
  // The replies read, by status code: the first few codes seen, each with its count. Fixed
  // in size, so that a tally can pass between processes in shared memory.
  struct StatusCount {
    int status = 0;
    std::size_t count = 0;
  };
  std::array<StatusCount, 8> statuses{};

  void countStatus(int status, std::size_t count = 1);

  // "19900 of 19900 connected, 19900 ran their errand, 19900 read 413, 19900 saw a FIN".
  std::string text() const;
  void add(const Tally& other);
};

// Attackers on loopback to the service's port, spread over several source addresses so that
// ephemeral ports never run out, a few hundred handshakes at a time. An attacker holds on to
// its connection when the service closes its side, as a hostile client would, and lets go only
// when reset, when its group leaves or when the attack ends. Nothing runs but in `runFor`, on
// the calling thread.
class Attackers {
 public:
  // Starts at most `connects_per_second` connections a second.
  Attackers(std::vector<Group> groups, double connects_per_second);
  ~Attackers();
  Attackers(const Attackers&) = delete;
  Attackers& operator=(const Attackers&) = delete;

  // Connects, sends, reads, trickles and watches for the service's closes for `period`.
  void runFor(std::chrono::milliseconds period);
  // Every client has run its errand or is gone, or nothing has moved for a second (the
  // service reads no more, or accepts no more).
  bool settled() const;
  bool hasMidwayLeavers() const;
  // Closes, or resets, the clients of the groups that leave midway.
  void leaveMidway();
  // Closes every client still open; one with unread input ends with a reset.
  void disperse();
  Tally tally() const;

 private:
  enum class Stage { kWaiting, kConnecting, kSending, kReading, kHolding, kGone };
  struct Client {
    int fd = -1;
    unsigned group = 0;
    Stage stage = Stage::kWaiting;
    bool saw_fin = false;
    unsigned watched = 0;  // the epoll events asked for
    std::size_t sent = 0;
    std::string reply{};
    Clock::time_point next_trickle{};
  };

  void start(std::size_t index);
  void advance(std::size_t index, unsigned events);
  void connected(Client& client);
  void send(Client& client);
  void receive(Client& client);
  void hold(Client& client);
  void trickle();
  void watch(Client& client, std::size_t index);
  void sawFin(Client& client);
  void fail(Client& client);
  void reset(Client& client);
  void close(Client& client);
  void moved() { last_move_ = Clock::now(); }

  std::vector<Group> groups_;
  std::vector<Client> clients_;  // in the order they connect, the groups interleaved
  std::vector<Tally> tallies_;   // one per group
  const double connects_per_second_;
  int epoll_ = -1;
  Clock::time_point began_{};  // the first runFor
  std::size_t next_ = 0;
  std::size_t connecting_ = 0;
  std::size_t unsettled_ = 0;  // neither holding nor gone
  Clock::time_point last_move_ = Clock::now();
};

// The attackers of a set of groups spread over a few processes of their own, each with a
// share of every group, for one process may hold no more descriptors than its hard limit.
// The processes are forked, so make this before starting any thread. They wait for `go`.
class AttackerProcesses {
 public:
  // Starts at most `connects_per_second` connections a second in all.
  AttackerProcesses(const std::vector<Group>& groups, double connects_per_second);
  // Disperses the attackers, if that was not done, and reaps the processes.
  ~AttackerProcesses();
  AttackerProcesses(const AttackerProcesses&) = delete;
  AttackerProcesses& operator=(const AttackerProcesses&) = delete;

  // Each of these returns once every process has done it.
  void go();
  void leaveMidway();
  // Closes every client; gives the tally as it stood.
  Tally disperse();
  Tally tally();

  // Attackers::settled in every process.
  bool settled() const;
  bool hasMidwayLeavers() const { return has_midway_leavers_; }

 private:
  enum class Order : unsigned { kGo, kTally, kLeaveMidway, kDisperse };
  struct Board;

  // The attackers of `share`, in a process of its own until it is told to disperse.
  [[noreturn]] static void attackOnOrder(Board& board, std::vector<Group> share,
                                         double connects_per_second);
  Tally give(Order order);
  // Whether process `p` still runs; reaps it once it has ended.
  bool runs(unsigned p);

  std::vector<pid_t> processes_;
  Board* boards_ = nullptr;  // one per process, in memory shared with it
  bool has_midway_leavers_ = false;
  bool dispersed_ = false;
};

// One fresh report: a new connection, a small POST /v1, its reply read whole.
struct Probe {
  Clock::time_point start;
  std::chrono::microseconds took{};  // until the whole reply came, or the probe failed
  bool ok = false;                   // the reply was a 200
};

// Sends a fresh report every 1/rate seconds on a thread of its own, whether or not earlier
// ones have been answered, so that a stalled service shows as many probes in flight rather
// than as fewer probes. A probe not answered within `timeout` fails.
class Prober {
 public:
  Prober(double rate, std::chrono::milliseconds timeout);
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Starts no more probes, waits for those in flight to end and gives every probe, in the
  // order they started.
  std::vector<Probe> finish();

 private:
  // A probe under way: its socket, whether its request went, what came, its place in probes_.
  struct InFlight {
    int fd = -1;
    std::size_t probe = 0;
    bool sent = false;
    std::string reply{};
  };

  void run(std::stop_token stop);
  void startProbe();
  void advance(int fd);
  void end(std::size_t at, bool ok);

  const std::chrono::nanoseconds interval_;
  const std::chrono::milliseconds timeout_;
  // The thread's alone until it has been joined.
  std::vector<Probe> probes_;
  std::vector<InFlight> flying_;
  int epoll_ = -1;
  std::jthread thread_;
};

// Sends fresh reports one after another until one is answered with 200; false when none is
// within `limit`.
bool awaitServing(std::chrono::milliseconds limit);

}  // namespace telemetry::bench
