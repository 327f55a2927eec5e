#include "telemetry/http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/http/connection.hpp"
#include "telemetry/http/peer_address.hpp"
#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"
#include "telemetry/http/router.hpp"

namespace telemetry::http {
namespace {

// The port that the system picked for an open listener.
unsigned short portOf(const Listener& listener) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
  if (own.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(own).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port);
}

// A client connected to `port` on the IPv4 loopback; the listener's queue holds it until it
// is accepted.
int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the pipe holds now, without waiting for more.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, std::size_t(n));
  return text;
}

// Memory that runs out while a connection is taken on is logged, that one connection is
// closed, and the next connections are accepted and taken as before, each with Nagle's delay
// off.
TEST(Listener, KeepsAcceptingAfterTakingAConnectionThrows) {
  Listener listener(0);
  ASSERT_EQ(listener.open(), "");
  constexpr int kClients = 3;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connectTo(portOf(listener)));
  for (const int client : clients) ASSERT_GE(client, 0);
  int log_pipe[2];
  ASSERT_EQ(::pipe(log_pipe), 0);
  Logger log(log_pipe[1]);

  std::vector<int> taken;
  std::vector<int> no_delays;  // TCP_NODELAY of each
  Accepting accepting(listener, log, [&](EventLoop&, Accepted socket, const sockaddr*, socklen_t) {
    taken.push_back(socket.fd());
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    ::getsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
    no_delays.push_back(no_delay);
    if (taken.size() == 1) throw std::bad_alloc();
    if (taken.size() == kClients) ::shutdown(listener.fd(), SHUT_RDWR);  // ends accepting
  });
  EventLoop loop;
  ASSERT_EQ(accepting.acceptOn(loop), 0);
  while (accepting.failure().empty()) loop.runOnce();

  EXPECT_EQ(taken.size(), std::size_t(kClients));
  EXPECT_EQ(no_delays, std::vector<int>(kClients, 1)) << "each is taken with TCP_NODELAY";
  EXPECT_TRUE(accepting.awaitEnd().ends_with(": accept4: invalid argument")) << accepting.failure();
  const std::string lines = drain(log_pipe[0]);
  EXPECT_TRUE(lines.ends_with(" http: std::bad_alloc\n")) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  char byte = 0;
  EXPECT_EQ(::read(clients[0], &byte, 1), 0) << "the connection that was not taken is closed";
  for (const int fd : clients) ::close(fd);
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);
}

// The delays that the accept error lines in `lines` name, in order.
std::vector<std::string> retryDelays(const std::string& lines) {
  constexpr std::string_view kRetrying = "; retrying in ";
  std::vector<std::string> delays;
  for (std::size_t at = lines.find(kRetrying); at != std::string::npos;
       at = lines.find(kRetrying, at + 1)) {
    const std::size_t begin = at + kRetrying.size();
    delays.push_back(lines.substr(begin, lines.find('\n', begin) - begin));
  }
  return delays;
}

// While the open-file limit leaves no descriptor for a connection, and the listener's accepts
// fail for it in every loop, the loops wait out one delay after another: a loop that meets the
// failure while another waits waits with it, saying nothing. A connection that comes, in any
// loop, starts the delays over.
TEST(Accepting, LoopsWaitOutOneRetrySequenceTogether) {
  Listener listener(0);
  ASSERT_EQ(listener.open(), "");
  int log_pipe[2];
  ASSERT_EQ(::pipe(log_pipe), 0);
  Logger log(log_pipe[1]);
  int taken = 0;
  Accepting accepting(listener, log,
                      [&](EventLoop&, Accepted, const sockaddr*, socklen_t) { ++taken; });
  EventLoop first;
  EventLoop second;
  ASSERT_EQ(accepting.acceptOn(first), 0);
  ASSERT_EQ(accepting.acceptOn(second), 0);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The limit at the lowest free descriptor: the next one cannot be had.
  const auto leaveNoDescriptor = [&own] {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit none{.rlim_cur = rlim_t(lowest_free), .rlim_max = own.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  };
  const std::string failure = "http: Accept error: " + listener.acceptFailure(EMFILE);
  // One connection taken first, while descriptors are left: the sanitizers' first look at a
  // watcher's type needs one.
  std::vector<int> clients = {connectTo(portOf(listener))};
  first.runOnce();
  ASSERT_EQ(taken, 1);
  clients.push_back(connectTo(portOf(listener)));
  clients.push_back(connectTo(portOf(listener)));
  leaveNoDescriptor();

  first.runOnce();   // fails: waits 5 ms
  second.runOnce();  // fails while the first waits: waits with it
  std::string lines = drain(log_pipe[0]);
  EXPECT_EQ(retryDelays(lines), std::vector<std::string>{"5ms"}) << lines;
  EXPECT_NE(lines.find(failure), std::string::npos) << lines;
  first.runOnce();   // 5 ms on, watches again
  first.runOnce();   // fails: waits 10 ms
  second.runOnce();  // its 5 ms are over, but the first waits on: so does it
  lines = drain(log_pipe[0]);
  EXPECT_EQ(retryDelays(lines), std::vector<std::string>{"10ms"}) << lines;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  while (taken < 3) first.runOnce();  // 10 ms on, takes both
  clients.push_back(connectTo(portOf(listener)));
  leaveNoDescriptor();
  first.runOnce();  // fails: starts over at 5 ms
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  lines = drain(log_pipe[0]);
  EXPECT_EQ(retryDelays(lines), std::vector<std::string>{"5ms"}) << lines;
  for (const int fd : clients) ::close(fd);
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);
}

// The event loop that the calling thread runs, in the test below.
thread_local int loop_number = -1;

// Logs which loop served a request from which peer, and answers it.
void loopLogger(Reply& w, Request& r) {
  r.log().line("loop " + std::to_string(loop_number) + " served " + std::string(r.peer()));
  w.writeHeader(200);
}

// The port of a peer address text such as "127.0.0.1:40112".
std::string portOfPeer(std::string_view peer) {
  return std::string(peer.substr(peer.rfind(':') + 1));
}

// A client's own port.
std::string ownPort(int fd) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
  return std::to_string(ntohs(own.sin_port));
}

// Opens `count` connections at once, then sends a request on each that asks to close, and
// reads each reply to its end; the ports of those answered with 200. The connections stay open
// until every client has read its replies: a port closed early may be given to another client's
// connection, which the test would then count as served twice.
std::vector<std::string> openAtOnce(unsigned short port, int count, std::latch& all_read) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(connectTo(port));
  // A reply that never comes fails the test rather than holding it.
  const timeval bound{.tv_sec = 10, .tv_usec = 0};
  for (const int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  constexpr std::string_view kRequest = "GET /v1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  for (const int fd : fds) {
    if (fd < 0) continue;
    EXPECT_EQ(::write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
  }
  std::vector<std::string> answered;
  for (const int fd : fds) {
    if (fd < 0) continue;
    std::string reply;
    char chunk[512];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, std::size_t(n));
    if (reply.starts_with("HTTP/1.1 200 OK\r\n")) answered.push_back(ownPort(fd));
  }
  all_read.arrive_and_wait();
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return answered;
}

// Connections opened at once from many threads are each accepted by one of the loops and
// served there: every one answered, every one logged once, and every loop takes a share.
TEST(Accepting, ConnectionsOpenedAtOnceAreServedOnceAndSharedByTheLoops) {
  constexpr int kLoops = 4;
  constexpr int kClientThreads = 16;
  constexpr int kConnectionsEach = 64;
  constexpr int kConnections = kClientThreads * kConnectionsEach;
  Listener listener(0);
  ASSERT_EQ(listener.open(), "");
  std::FILE* const log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  Logger log(::fileno(log_file));
  Router router;
  router.handle("/v1", loopLogger);
  MemoryBudget budget(std::size_t{64} << 20);
  const Service service{.router = router, .log = log, .budget = budget};
  Accepting accepting(
      listener, log,
      [&service](EventLoop& loop, Accepted socket, const sockaddr* peer, socklen_t length) {
        std::string text = peerAddressText(peer, length);
        adopt(loop, socket.release(), std::move(text), service);
      });
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::thread> threads;
  for (int n = 0; n < kLoops; ++n) {
    loops.push_back(std::make_unique<EventLoop>());
    ASSERT_EQ(accepting.acceptOn(*loops.back()), 0);
    threads.emplace_back([n, &loop = *loops.back()] {
      loop_number = n;
      loop.run();
    });
  }

  std::latch start(kClientThreads);
  std::latch all_read(kClientThreads);
  std::vector<std::vector<std::string>> answered(kClientThreads);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClientThreads; ++c) {
    clients.emplace_back([&, c] {
      start.arrive_and_wait();
      answered[c] = openAtOnce(portOf(listener), kConnectionsEach, all_read);
    });
  }
  for (std::thread& client : clients) client.join();
  for (const auto& loop : loops) loop->stop();
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> logged;  // port -> times
  std::vector<int> share(kLoops, 0);
  std::rewind(log_file);
  char line[256];
  for (int loop, peer_at; std::fgets(line, sizeof line, log_file);) {
    ASSERT_EQ(std::sscanf(line, "%*s %*s loop %d served %n", &loop, &peer_at), 1) << line;
    ASSERT_TRUE(loop >= 0 && loop < kLoops) << line;
    ++share[loop];
    std::string peer(line + peer_at);
    ++logged[portOfPeer(peer.substr(0, peer.size() - 1))];
  }
  std::fclose(log_file);
  std::size_t answers = 0;
  for (const std::vector<std::string>& ports : answered) {
    answers += ports.size();
    for (const std::string& port : ports) EXPECT_EQ(logged[port], 1) << port;
  }
  EXPECT_EQ(answers, std::size_t(kConnections));
  EXPECT_EQ(logged.size(), std::size_t(kConnections));
  // An even share is 256 each. With a core for each loop, a loop's share has ranged from half
  // of that to nearly twice; on cores shared with the clients and other tests, a loop that is
  // not scheduled while the connections come may take none, so what holds whatever the load
  // is that no one loop takes them all.
  EXPECT_GE(std::count_if(share.begin(), share.end(), [](int taken) { return taken > 0; }), 2)
      << "one loop took every connection";
  std::printf("connections per loop:");
  for (const int taken : share) std::printf(" %d", taken);
  std::printf("\n");
}

}  // namespace
}  // namespace telemetry::http
