#include "telemetry/http/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"
#include "telemetry/http/router.hpp"
#include "telemetry/log.hpp"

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

Logger* current_logger = nullptr;

// Logs the peer of each request and answers it.
void peerLogger(Reply& w, Request& r) {
  current_logger->line("served " + std::string(r.peer()));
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

// Connections whose requests are at hand when the loop runs are served in one round: the lines
// of all their requests, pipelined ones included, go out in one write, in the order served,
// and no reply goes out before it.
TEST(Connection, ServesWhatIsAtHandInOneRoundOfLinesBeforeAnyReply) {
  PacketLog log;
  Logger logger(log.ends[1]);
  current_logger = &logger;
  Router router;
  router.handle("/v1", peerLogger);
  const Endpoint endpoint{.router = router, .log = logger, .rethrows = true};
  boost::asio::io_context context(1);

  constexpr std::string_view kRequest = "GET /v1 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<int> pipelined = {2, 1, 3};
  std::vector<int> clients;
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < pipelined.size(); ++n) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    std::string requests;
    for (int k = 0; k < pipelined[n]; ++k) requests += kRequest;
    ASSERT_EQ(::write(ends[1], requests.data(), requests.size()), ssize_t(requests.size()));
    ASSERT_EQ(::shutdown(ends[1], SHUT_WR), 0);
    const std::string peer = "192.0.2." + std::to_string(n + 1) + ":4000";
    for (int k = 0; k < pipelined[n]; ++k) expected.push_back("served " + peer);
    adopt(context, ends[0], false, peer, endpoint);
    clients.push_back(ends[1]);
  }

  // Every request has been served, and neither a line nor a reply has gone out yet.
  EXPECT_TRUE(log.writes().empty());
  for (const int client : clients) {
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }

  context.run();
  const std::vector<std::string> writes = log.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(linesOf(writes[0]), expected);
  for (std::size_t n = 0; n < clients.size(); ++n) {
    EXPECT_EQ(count(readAll(clients[n]), "HTTP/1.1 200 OK\r\n"), std::size_t(pipelined[n]));
    ::close(clients[n]);
  }
}

}  // namespace
}  // namespace telemetry::http
