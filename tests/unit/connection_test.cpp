#include "telemetry/http/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/http/event_loop.hpp"
#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"
#include "telemetry/http/router.hpp"
#include "telemetry/log.hpp"
#include "telemetry/memory_budget.hpp"
#include "telemetry/report.hpp"
#include "tests/unit/support.hpp"

namespace telemetry::http {
namespace {

// The log of these tests, on a packet socket, so that each write the logger makes arrives as
// one packet.
struct PacketLog {
  PacketLog() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()), 0);
  }
  ~PacketLog() {
    ::close(ends[0]);
    ::close(ends[1]);
  }

  // The writes that have arrived, one text each.
  std::vector<std::string> writes() const {
    std::vector<std::string> taken;
    std::vector<char> packet(1 << 20);
    for (ssize_t n; (n = ::recv(ends[0], packet.data(), packet.size(), MSG_DONTWAIT)) > 0;) {
      taken.emplace_back(packet.data(), std::size_t(n));
    }
    return taken;
  }

  std::array<int, 2> ends{-1, -1};
};

// Logs the peer of each request and answers it.
void peerLogger(Reply& w, Request& r) {
  r.log().line("served " + std::string(r.peer()));
  w.writeHeader(200);
  w.write("ok");
}

// The texts of `lines` less their time prefixes.
std::vector<std::string> linesOf(std::string_view lines) {
  constexpr std::size_t kTimePrefix = std::string_view("2026/12/21 09:38:12 ").size();
  std::vector<std::string> texts;
  for (std::size_t begin = 0, end; (end = lines.find('\n', begin)) != std::string_view::npos;
       begin = end + 1) {
    texts.emplace_back(lines.substr(begin + kTimePrefix, end - begin - kTimePrefix));
  }
  return texts;
}

std::string readAll(int fd) {
  std::string taken;
  std::array<char, 4096> chunk;
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) taken.append(chunk.data(), n);
  return taken;
}

using Clock = std::chrono::steady_clock;

// What `fd` brings until its end or `deadline`, whichever comes first.
std::string readAllUntil(int fd, Clock::time_point deadline) {
  std::string taken;
  std::array<char, 4096> chunk;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) != 1) return taken;
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) return taken;
    taken.append(chunk.data(), std::size_t(n));
  }
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

constexpr std::string_view kRequest = "GET /v1 HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::string_view kLastRequest =
    "GET /v1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// A router whose one route logs each request's peer through `logger`, served on `loop`.
struct Served {
  explicit Served(Logger& logger)
      : service{.router = router, .log = logger, .budget = budget, .rethrows = true} {
    router.handle("/v1", peerLogger);
  }

  // A client whose `count` requests have all been sent, the last one asking to close when
  // `closes`, and whose connection the service has taken over, with the smallest room for
  // replies when `cramped`; its end of the connection.
  int connect(std::string_view peer, int count, bool closes, bool cramped = false) {
    const std::array<int, 2> ends = open(count, closes, cramped);
    // Taken over on the loop's thread, as the listener does; its requests are served at once.
    adopt(loop, ends[0], std::string(peer), service);
    return ends[1];
  }

  // The same, but not taken over yet: the service's end of the connection and the client's.
  std::array<int, 2> open(int count, bool closes, bool cramped) {
    std::array<int, 2> ends{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    const int smallest = 1;
    if (cramped) {
      EXPECT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    }
    std::string requests;
    for (int k = 0; k < count; ++k) requests += closes && k + 1 == count ? kLastRequest : kRequest;
    EXPECT_EQ(::write(ends[1], requests.data(), requests.size()), ssize_t(requests.size()));
    EXPECT_EQ(::shutdown(ends[1], SHUT_WR), 0);
    EXPECT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    return ends;
  }

  // Runs the loop until every connection has ended.
  void run() {
    while (!loop.idle()) loop.runOnce();
  }

  Router router;
  MemoryBudget budget{std::size_t{64} << 20};
  const Service service;
  EventLoop loop;
};

// Connections whose requests are at hand when the loop runs are served in one round: the lines
// of all their requests, pipelined ones included, go out in one write, in the order served,
// and no reply goes out before it, whether the connection stays open or closes after it.
TEST(Connection, ServesWhatIsAtHandInOneRoundOfLinesBeforeAnyReply) {
  PacketLog log;
  Logger logger(log.ends[1]);
  Served served(logger);
  struct Client {
    int requests;
    bool closes;
  };
  const std::vector<Client> table = {{2, false}, {1, true}, {3, false}, {2, true}};
  std::vector<int> clients;
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < table.size(); ++n) {
    const std::string peer = "192.0.2." + std::to_string(n + 1) + ":4000";
    for (int k = 0; k < table[n].requests; ++k) expected.push_back("served " + peer);
    clients.push_back(served.connect(peer, table[n].requests, table[n].closes));
  }

  // Once every request has been served, neither a line nor a reply has gone out yet.
  EXPECT_TRUE(log.writes().empty());
  for (const int client : clients) {
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }

  served.run();
  const std::vector<std::string> writes = log.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(linesOf(writes[0]), expected);
  for (std::size_t n = 0; n < clients.size(); ++n) {
    EXPECT_EQ(count(readAll(clients[n]), "HTTP/1.1 200 OK\r\n"), std::size_t(table[n].requests));
    ::close(clients[n]);
  }
}

// A round ends early every 16 connections, so that what it gathers stays small when many are
// ready at once; no line or reply is lost or out of order for that.
TEST(Connection, ManyConnectionsAtHandAreServedInRoundsOfSixteen) {
  PacketLog log;
  Logger logger(log.ends[1]);
  Served served(logger);
  constexpr int kClients = 40;
  std::vector<int> clients;
  std::vector<std::string> expected;
  for (int n = 0; n < kClients; ++n) {
    const std::string peer = "192.0.2." + std::to_string(n + 1) + ":4000";
    expected.push_back("served " + peer);
    clients.push_back(served.connect(peer, 1, false));
  }
  served.run();
  const std::vector<std::string> writes = log.writes();
  EXPECT_EQ(writes.size(), 3u);
  std::vector<std::string> lines;
  for (const std::string& write : writes) {
    for (std::string& line : linesOf(write)) lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, expected);
  for (const int client : clients) {
    EXPECT_EQ(count(readAll(client), "HTTP/1.1 200 OK\r\n"), 1u);
    ::close(client);
  }
}

// Replies of a round that the socket cannot take at once are sent as it makes room, every one
// of them, whether the connection then waits for more or closes.
TEST(Connection, RepliesOfARoundThatDoNotFitTheSocketAllArrive) {
  PacketLog log;
  Logger logger(log.ends[1]);
  Served served(logger);
  constexpr int kRequests = 300;  // their replies are several times the socket's room
  std::vector<int> clients;
  std::vector<int> taken;
  for (const bool closes : {false, true}) {
    const std::array<int, 2> ends = served.open(kRequests, closes, true);
    taken.push_back(ends[0]);
    clients.push_back(ends[1]);
  }
  std::atomic<bool> given_up{false};
  std::thread loop([&served, &taken, &given_up] {
    for (const int fd : taken) adopt(served.loop, fd, "192.0.2.1:4000", served.service);
    while (!served.loop.idle() && !given_up) served.loop.runOnce();
  });
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  for (const int client : clients) {
    EXPECT_EQ(count(readAllUntil(client, deadline), "HTTP/1.1 200 OK\r\n"), std::size_t(kRequests));
    ::close(client);
  }
  given_up = true;
  served.loop.stop();  // wakes it, if it still waits
  loop.join();
  std::size_t lines = 0;
  for (const std::string& write : log.writes()) lines += linesOf(write).size();
  EXPECT_EQ(lines, 2u * kRequests);
}

// The peer's last bytes and the end of its input, come together to a connection that waits,
// are one event: the connection reads the bytes and then finds the end, rather than waiting for
// an event that does not come. Here the end comes in the middle of a body that the handler left
// unread: the reply has gone out, and the end closes the connection.
TEST(Connection, FindsThePeersEndThatCameWithItsLastBytes) {
  PacketLog log;
  Logger logger(log.ends[1]);
  Served served(logger);
  std::array<int, 2> ends{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  adopt(served.loop, ends[0], "192.0.2.1:4000", served.service);  // waits for its request
  const std::string_view request = "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab";
  ASSERT_EQ(::write(ends[1], request.data(), request.size()), ssize_t(request.size()));
  ASSERT_EQ(::shutdown(ends[1], SHUT_WR), 0);

  std::atomic<bool> ended{false};
  std::atomic<bool> given_up{false};
  std::thread loop([&] {
    while (!served.loop.idle() && !given_up) served.loop.runOnce();
    ended = served.loop.idle();
  });
  for (int waited = 0; waited < 500 && !ended; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  given_up = true;
  served.loop.stop();  // wakes it, if it still waits
  loop.join();
  ASSERT_TRUE(ended) << "the connection still waits";
  EXPECT_EQ(count(readAll(ends[1]), "HTTP/1.1 200 OK\r\n"), 1u);
  ::close(ends[1]);
}

// The report route served on a loop of the test's own thread, under a budget of `limit` of
// which `others` stands for what the rest of the process holds, with short bounds on
// lingering.
struct Budgeted {
  explicit Budgeted(std::size_t limit, Service::Lingering lingering = {})
      : budget(limit),
        service{.router = router,
                .log = logger,
                .budget = budget,
                .rethrows = true,
                .lingering = lingering} {
    router.handle("/v1", versionHandler);
    others.countIn(budget);
  }

  // A client whose connection the service has taken over and that has sent what of `bytes`
  // fits in the socket; its end.
  int connect(std::string_view bytes) {
    std::array<int, 2> ends{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    EXPECT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    adopt(loop, ends[0], "192.0.2.1:4000", service);
    pending.push_back({ends[1], std::string(bytes)});
    sendPending();
    return ends[1];
  }

  // Sends what the clients' sockets take of what they still have to send.
  void sendPending() {
    for (auto& [fd, bytes] : pending) {
      for (ssize_t n; !bytes.empty() && (n = ::send(fd, bytes.data(), bytes.size(),
                                                    MSG_NOSIGNAL | MSG_DONTWAIT)) > 0;) {
        bytes.erase(0, std::size_t(n));
      }
    }
  }

  // Turns the loop until `done` holds, or for at most `bound`; whether it held. An alarm of its
  // own wakes the loop every few milliseconds meanwhile.
  bool turnUntil(const std::function<bool()>& done,
                 Clock::duration bound = std::chrono::seconds(5)) {
    struct Ticker final : Watcher {
      void onEvents(std::uint32_t) override {}
    } ticker;
    const Clock::time_point give_up = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() > give_up) return false;
      loop.setAlarm(Clock::now() + std::chrono::milliseconds(5), ticker);
      loop.runOnce();
      sendPending();
    }
    loop.forget(ticker);
    return true;
  }
  void turnFor(Clock::duration span) {
    const Clock::time_point until = Clock::now() + span;
    turnUntil([until] { return Clock::now() >= until; }, span + std::chrono::seconds(1));
  }

  PacketLog log;
  Logger logger{log.ends[1]};
  Router router;
  MemoryBudget budget;
  MemoryBudget::Share others;
  const Service service;
  EventLoop loop;
  std::vector<std::pair<int, std::string>> pending;  // what each client has still to send
};

// What has come to `fd` so far, without waiting.
std::string arrived(int fd) {
  std::string taken;
  std::array<char, 4096> chunk;
  for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;) {
    taken.append(chunk.data(), std::size_t(n));
  }
  return taken;
}

std::vector<std::string> loggedLines(const PacketLog& log) {
  std::vector<std::string> lines;
  for (const std::string& write : log.writes()) {
    for (std::string& line : linesOf(write)) lines.push_back(std::move(line));
  }
  return lines;
}

// A report whose version grows past what a small report holds: it wants room for sixteen
// times its announced length, `announced`, before it is read on.
std::string longVersion(std::size_t sent, std::size_t announced = 300000,
                        std::string_view target = "/v1") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(announced) +
         "\r\n\r\n{\"version\":\"" + std::string(sent, 'v');
}

// A body over the bound is refused before it is read: the connection lingers after the 413.
constexpr std::string_view kOverTheBound =
    "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n{\"version\":\"1";

// The budget counts every connection that waits, in its phase, with at least its own size,
// and nothing of it once it has gone, whatever phase it was in.
TEST(Connection, CountsWhatItHoldsInEachPhaseAndNothingOnceGone) {
  Budgeted served(std::size_t{32} << 20);
  // The others hold all but what the waiter's texts fit in, in a phase of their own.
  const Holding others = {Phase::kReplying, served.budget.limit() - (1 << 20)};
  served.others.set(others);
  const struct {
    std::string_view name;
    std::string request;
    Phase phase;
  } kCases[] = {
      {"idle", "OPTIONS /v1 HTTP/1.1\r\nHost: h\r\n\r\n", Phase::kIdle},
      {"a header in progress", "GET /v1 HTTP/1.1\r\nHost: h\r\nX: y", Phase::kHeader},
      {"a body in progress", "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n{",
       Phase::kBody},
      {"a body that waits for room", longVersion(40000), Phase::kWaiting},
      {"lingering after a refusal", std::string(kOverTheBound), Phase::kLingering},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int client = served.connect(c.request);
    ASSERT_TRUE(served.turnUntil([&] { return served.budget.connections(c.phase) == 1; }))
        << "not counted in its phase";
    EXPECT_GE(served.budget.held(c.phase), 64u);
    EXPECT_EQ(served.budget.held(), served.budget.held(c.phase) + others.bytes);
    ::close(client);
    ASSERT_TRUE(served.turnUntil([&] { return served.loop.idle(); }));
    EXPECT_EQ(served.budget.held(), others.bytes) << "still counted once gone";
    EXPECT_EQ(served.budget.connections(c.phase), 0u);
  }
}

// A body whose reader comes to hold much waits unread, held by its loop, while the process's
// memory budget is spent, and is read and answered once there is room again.
TEST(Connection, ALargeBodyWaitsUnreadUntilThereIsRoomInMemory) {
  Budgeted served(std::size_t{32} << 20);
  served.others.set({Phase::kBody, served.budget.limit()});
  const std::string body = R"({"version":")" + std::string(100000, 'v') + R"("})";
  const int client = served.connect("POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(served.turnUntil([&] { return served.budget.connections(Phase::kWaiting) == 1; }));
  served.turnFor(std::chrono::milliseconds(100));
  EXPECT_EQ(arrived(client), "") << "answered while memory was short";
  served.others.set({});
  std::string reply;
  EXPECT_TRUE(served.turnUntil([&] {
    reply += arrived(client);
    return reply.find("\r\n\r\n") != std::string::npos;
  })) << "still unanswered with room again";
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(client);
}

// A loop that goes while its connections wait or linger takes them with it: nothing of them
// stays in the thread's holdings or in the budget.
TEST(Connection, ConnectionsThatGoWithTheirLoopLeaveNothingBehind) {
  PacketLog log;
  Logger logger(log.ends[1]);
  Router router;
  router.handle("/v1", versionHandler);
  MemoryBudget budget(std::size_t{32} << 20);
  MemoryBudget::Share others;
  others.countIn(budget);
  const Holding held_by_others = {Phase::kReplying, budget.limit() - (1 << 20)};
  others.set(held_by_others);
  const Service service{.router = router, .log = logger, .budget = budget, .rethrows = true};
  std::vector<int> clients;
  {
    EventLoop loop;
    for (const std::string& request : {longVersion(40000), std::string(kOverTheBound),
                                       std::string("OPTIONS /v1 HTTP/1.1\r\nHost: h\r\n\r\n")}) {
      std::array<int, 2> ends{};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
      ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
      ASSERT_EQ(::write(ends[1], request.data(), request.size()), ssize_t(request.size()));
      adopt(loop, ends[0], "192.0.2.1:4000", service);
      clients.push_back(ends[1]);
    }
    struct Ticker final : Watcher {
      void onEvents(std::uint32_t) override {}
    } ticker;
    for (const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
         budget.connections(Phase::kWaiting) + budget.connections(Phase::kLingering) +
             budget.connections(Phase::kIdle) <
         3;) {
      ASSERT_LT(Clock::now(), give_up) << "the connections did not come to wait";
      loop.setAlarm(Clock::now() + std::chrono::milliseconds(5), ticker);
      loop.runOnce();
    }
    loop.forget(ticker);
  }
  EXPECT_EQ(budget.held(), held_by_others.bytes);
  for (const Phase phase : {Phase::kIdle, Phase::kWaiting, Phase::kLingering}) {
    EXPECT_EQ(budget.connections(phase), 0u);
  }
  EXPECT_EQ(shedForDescriptors(10), 0u) << "a connection gone with its loop is still held";
  for (const int fd : clients) ::close(fd);
}

// A connection that waits, unread, for room in memory still watches its socket: when its peer
// ends its input or resets, the body ends where the service stopped reading it, logged as any
// body cut short (the failure, then the report as far as it came), and the connection lets go
// of its descriptor and of what it held, without waiting for room.
TEST(Connection, AWaitingBodyEndsThereWhenItsPeerEndsOrResets) {
  for (const bool resets : {false, true}) {
    SCOPED_TRACE(resets ? "reset" : "end of input");
    Budgeted served(std::size_t{32} << 20);
    served.others.set({Phase::kBody, served.budget.limit()});
    testing_support::TcpPair pair;
    adopt(served.loop, pair.service, "192.0.2.1:4000", served.service);
    const std::string request = longVersion(40000);
    ASSERT_EQ(::write(pair.client, request.data(), request.size()), ssize_t(request.size()));
    ASSERT_TRUE(served.turnUntil([&] { return served.budget.connections(Phase::kWaiting) == 1; }));
    served.turnFor(std::chrono::milliseconds(30));
    EXPECT_EQ(arrived(pair.client), "") << "answered while memory was short";
    if (resets) {
      const linger reset{.l_onoff = 1, .l_linger = 0};
      ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      ::close(pair.client);
    } else {
      ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);
    }
    ASSERT_TRUE(served.turnUntil([&] { return served.loop.idle(); }))
        << "the connection still waits after its peer has gone";
    EXPECT_EQ(served.budget.connections(Phase::kWaiting), 0u);
    EXPECT_EQ(served.budget.held(), served.budget.limit());  // the others' alone
    const std::vector<std::string> lines = loggedLines(served.log);
    ASSERT_EQ(lines.size(), 2u);
    if (resets) {
      EXPECT_TRUE(lines[0].starts_with("ERROR Error reading body error=\"read tcp 127.0.0.1:"))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with("->192.0.2.1:4000: read: connection reset by peer\""))
          << lines[0];
    } else {
      EXPECT_EQ(lines[0], R"(ERROR Error reading body error="unexpected EOF")");
      const std::string reply = readAllUntil(pair.client, Clock::now() + std::chrono::seconds(2));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      ::close(pair.client);
    }
    EXPECT_TRUE(lines[1].starts_with("INFO Client iphash=")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" model=\"\"")) << lines[1].substr(0, 80);
  }
}

// A header in progress that would pass the headers' share of the budget, or the budget
// itself, is refused with 431, however small; with room, it is waited for. A request that
// arrives whole holds nothing while it waits, and is served whatever the budget.
TEST(Connection, AHeaderInProgressIsRefusedOnceItWouldPassItsShare) {
  const struct {
    std::string_view name;
    Holding others;
    bool refused;
  } kCases[] = {
      {"room", {Phase::kHeader, 0}, false},
      {"the headers' share taken", {Phase::kHeader, 256 * 1024}, true},
      {"the budget taken", {Phase::kBody, 1024 * 1024}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Budgeted served(1024 * 1024);
    served.others.set(c.others);
    const int partial = served.connect("GET /v1 HTTP/1.1\r\nHost: h\r\nX-A");
    const int whole = served.connect("OPTIONS /v1 HTTP/1.1\r\nHost: h\r\n\r\n");
    served.turnFor(std::chrono::milliseconds(20));
    const std::string reply = arrived(partial);
    EXPECT_EQ(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"), c.refused)
        << reply;
    const bool others_hold_a_header = c.others.phase == Phase::kHeader;
    EXPECT_EQ(served.budget.connections(Phase::kHeader),
              std::size_t(others_hold_a_header) + std::size_t(!c.refused));
    EXPECT_TRUE(arrived(whole).starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(partial);
    ::close(whole);
  }
}

// A waiter that reads 40,000 bytes of a long version and holds a target of `target` bytes,
// which makes it heavy: the parser holds the target while the body is read. Its body is whole
// behind that, `announced` bytes.
std::string waiterWith(std::size_t target, std::size_t announced = 100000) {
  return longVersion(announced - 14, announced, "/v1?" + std::string(target, 'q')) + "\"}";
}

// Waiters hold at most an eighth of the budget. One that would pass that bound sheds the
// heaviest of them, with 503, a retry time and the record of its body's failure; the others
// wait on, and are read once there is room again.
TEST(Connection, WaitersAreBoundedAndTheHeaviestIsShed) {
  Budgeted served(std::size_t{4} << 20);  // waiters: at most 512 KiB
  // Room for the waiters' headers and what they read, not for what their bodies want.
  served.others.set({Phase::kBody, served.budget.limit() - (1 << 20)});
  std::vector<int> clients;
  // About 380 KiB and 100 KiB: both wait; then one of about 230 KiB, for which the heaviest
  // gives way.
  for (const std::size_t target : {300000, 20000, 150000}) {
    clients.push_back(served.connect(waiterWith(target)));
    ASSERT_TRUE(served.turnUntil([&] {
      return served.budget.connections(Phase::kWaiting) == std::min<std::size_t>(clients.size(), 2);
    }));
  }
  served.turnFor(std::chrono::milliseconds(30));
  const std::string shed = readAllUntil(clients[0], Clock::now() + std::chrono::milliseconds(200));
  EXPECT_TRUE(shed.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << shed.substr(0, 200);
  EXPECT_NE(shed.find("\r\nRetry-After: 1\r\n"), std::string::npos) << shed.substr(0, 200);
  EXPECT_NE(shed.find("\r\nConnection: close\r\n"), std::string::npos) << shed.substr(0, 200);
  EXPECT_EQ(arrived(clients[1]), "");
  EXPECT_EQ(arrived(clients[2]), "");
  EXPECT_EQ(loggedLines(served.log),
            std::vector<std::string>{
                R"(ERROR Error reading body error="body shed: the service is short of memory")"});

  served.others.set({});
  for (const int waiter : {clients[1], clients[2]}) {
    std::string answer;
    ASSERT_TRUE(served.turnUntil([&] {
      answer += arrived(waiter);
      return answer.find("\r\n\r\n") != std::string::npos;
    })) << "a waiter was not read once there was room again";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  }
  const std::vector<std::string> after = loggedLines(served.log);
  ASSERT_EQ(after.size(), 2u);
  for (const std::string& line : after) {
    EXPECT_TRUE(line.starts_with("INFO Client iphash=")) << line.substr(0, 80);
  }
  for (const int client : clients) ::close(client);
}

// Whether the service still reads from the client at `fd`: a byte sent goes, rather than
// meeting a closed end.
bool stillRead(int fd) { return ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }

// After a refusal sent before its request was read, the connection shuts its sending side,
// then reads and drops what the peer still sends, so that the peer gets the refusal and not a
// reset. It closes once the peer ends; once the peer has been silent for the bound; once it
// has lingered the most in all, however the peer trickles; once the bytes dropped pass their
// bound; and, oldest first, when the budget is spent.
TEST(Connection, LingersAfterARefusalWithinItsBounds) {
  using std::chrono::milliseconds;
  const Service::Lingering long_enough{.most = std::chrono::seconds(20),
                                       .silence = std::chrono::seconds(20)};
  {
    SCOPED_TRACE("silence");
    Budgeted served(std::size_t{64} << 20,
                    {.most = std::chrono::seconds(20), .silence = milliseconds(150)});
    const int client = served.connect(kOverTheBound);
    served.turnFor(milliseconds(20));
    const std::string reply = arrived(client);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << reply;
    EXPECT_EQ(served.budget.connections(Phase::kLingering), 1u);
    for (int trickle = 0; trickle < 8; ++trickle) {
      EXPECT_TRUE(stillRead(client)) << "closed after " << trickle * 30 << " ms of a trickle";
      served.turnFor(milliseconds(30));
    }
    EXPECT_TRUE(served.turnUntil([&] { return served.loop.idle(); }, std::chrono::seconds(2)));
    EXPECT_FALSE(stillRead(client));
    ::close(client);
  }
  {
    SCOPED_TRACE("the most in all");
    Budgeted served(std::size_t{64} << 20,
                    {.most = milliseconds(300), .silence = std::chrono::seconds(20)});
    const int client = served.connect(kOverTheBound);
    const Clock::time_point start = Clock::now();
    while (stillRead(client) && Clock::now() - start < std::chrono::seconds(3)) {
      served.turnFor(milliseconds(30));
    }
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ::close(client);
  }
  {
    SCOPED_TRACE("the bytes dropped");
    Budgeted served(std::size_t{64} << 20, long_enough);
    const int client = served.connect(kOverTheBound);
    served.turnFor(milliseconds(20));
    served.pending.push_back({client, std::string((5 << 20) + (64 << 10), 'x')});
    EXPECT_TRUE(served.turnUntil([&] { return served.loop.idle(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(stillRead(client));
    ::close(client);
  }
  {
    SCOPED_TRACE("the peer ends");
    Budgeted served(std::size_t{64} << 20, long_enough);
    const int client = served.connect(kOverTheBound);
    served.turnFor(milliseconds(20));
    ::shutdown(client, SHUT_WR);
    EXPECT_TRUE(served.turnUntil([&] { return served.loop.idle(); }, std::chrono::seconds(2)));
    ::close(client);
  }
  {
    SCOPED_TRACE("the budget spent");
    Budgeted served(std::size_t{64} << 20, long_enough);
    const int first = served.connect(kOverTheBound);
    const int second = served.connect(kOverTheBound);
    served.turnFor(milliseconds(20));
    EXPECT_EQ(served.budget.connections(Phase::kLingering), 2u);
    served.others.set({Phase::kBody, served.budget.limit() + 1});
    EXPECT_TRUE(served.turnUntil([&] { return served.loop.idle(); }, std::chrono::seconds(2)));
    EXPECT_FALSE(stillRead(first));
    EXPECT_FALSE(stillRead(second));
    ::close(first);
    ::close(second);
  }
}

// Short of descriptors, the loop frees those of its connections that serve nobody, the
// lingering ones first, and then those that wait for memory, which are told to come back
// with 503; the others it leaves.
TEST(Connection, ShedsForDescriptorsTheLingeringFirstThenTheWaiting) {
  Budgeted served(std::size_t{32} << 20,
                  {.most = std::chrono::seconds(20), .silence = std::chrono::seconds(20)});
  served.others.set({Phase::kBody, served.budget.limit() - (1 << 20)});
  const int lingering = served.connect(kOverTheBound);
  const int waiting = served.connect(longVersion(40000));
  const int idle = served.connect("OPTIONS /v1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(served.turnUntil([&] {
    return served.budget.connections(Phase::kWaiting) == 1 &&
           served.budget.connections(Phase::kLingering) == 1;
  })) << served.budget.connections(Phase::kWaiting)
      << " waiting, " << served.budget.connections(Phase::kLingering) << " lingering, "
      << served.budget.connections(Phase::kBody) << " in a body, "
      << served.budget.connections(Phase::kIdle) << " idle";
  arrived(lingering);
  arrived(idle);
  EXPECT_EQ(shedForDescriptors(1), 1u);
  EXPECT_FALSE(stillRead(lingering));
  EXPECT_EQ(served.budget.connections(Phase::kWaiting), 1u);
  EXPECT_EQ(shedForDescriptors(1), 1u);
  EXPECT_TRUE(arrived(waiting).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_FALSE(stillRead(waiting));
  EXPECT_EQ(served.budget.connections(Phase::kWaiting), 0u);
  EXPECT_EQ(served.budget.connections(Phase::kLingering), 0u);
  EXPECT_EQ(shedForDescriptors(1), 0u);
  EXPECT_TRUE(stillRead(idle));
  for (const int fd : {lingering, waiting, idle}) ::close(fd);
}

}  // namespace
}  // namespace telemetry::http
