#include "telemetry/http/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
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
    std::array<char, 65536> packet;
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
  std::thread loop([&served, &taken] {
    for (const int fd : taken) adopt(served.loop, fd, "192.0.2.1:4000", served.service);
    served.run();
  });
  for (const int client : clients) {
    EXPECT_EQ(count(readAll(client), "HTTP/1.1 200 OK\r\n"), std::size_t(kRequests));
    ::close(client);
  }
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

// A body whose reader comes to hold much waits unread, held by its loop, while the process's
// memory budget is spent, and is read and answered once there is room again.
TEST(Connection, ALargeBodyWaitsUnreadUntilThereIsRoomInMemory) {
  PacketLog log;
  Logger logger(log.ends[1]);
  Router router;
  router.handle("/v1", versionHandler);
  MemoryBudget budget(std::size_t{32} << 20);
  MemoryBudget::Share others;
  others.countIn(budget);
  others.set({Phase::kBody, budget.limit()});
  const Service service{.router = router, .log = logger, .budget = budget, .rethrows = true};
  EventLoop loop;
  std::array<int, 2> ends{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  const std::string body = R"({"version":")" + std::string(100000, 'v') + R"("})";
  const std::string request =
      "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::thread client([&] {
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t sent = ::write(ends[1], rest.data(), rest.size());
      if (sent <= 0) return;
      rest.remove_prefix(std::size_t(sent));
    }
  });
  adopt(loop, ends[0], "192.0.2.1:4000", service);
  // The loop runs on one thread of its own, as a worker's does, until it is idle or given up.
  std::atomic<bool> given_up{false};
  std::thread serving([&] {
    while (!loop.idle() && !given_up) loop.runOnce();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char byte;
  EXPECT_EQ(::recv(ends[1], &byte, 1, MSG_DONTWAIT), -1) << "answered while memory was short";
  others.set({});
  pollfd reply{ends[1], POLLIN, 0};
  EXPECT_EQ(::poll(&reply, 1, 5000), 1) << "still unanswered with room again";
  given_up = true;
  loop.stop();
  serving.join();
  client.join();
  std::array<char, 256> head{};
  const ssize_t got = ::recv(ends[1], head.data(), head.size(), MSG_DONTWAIT);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string_view(head.data(), std::size_t(got)).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(ends[1]);
}

}  // namespace
}  // namespace telemetry::http
