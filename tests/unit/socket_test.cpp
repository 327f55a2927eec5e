#include "telemetry/http/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <string>

#include "telemetry/http/event_loop.hpp"
#include "tests/unit/support.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;
using error_code = Socket::error_code;

// A connected pair of stream sockets: the service's end, non-blocking, and the peer's.
struct Pair {
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    EXPECT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  }
  ~Pair() { ::close(ends[1]); }  // ends[0] is the Socket's
  std::array<int, 2> ends{};
};

// A read that comes short means nothing more is there, unless an event has reported the
// peer's end: then the end is still to be read, after the bytes before it, and the socket
// stays readable until it has been.
TEST(Socket, StaysReadableUntilItHasReadThePeersEnd) {
  EventLoop loop;
  Pair pair;
  Socket socket(loop, pair.ends[0]);
  std::array<char, 64> into{};
  error_code ec;
  EXPECT_TRUE(socket.readable());  // until told otherwise, the call finds out
  EXPECT_EQ(socket.read_some(asio::buffer(into), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_FALSE(socket.readable());

  ASSERT_EQ(::write(pair.ends[1], "abc", 3), 3);
  socket.note(EPOLLIN);
  EXPECT_TRUE(socket.readable());
  EXPECT_EQ(socket.read_some(asio::buffer(into), ec), 3u);
  EXPECT_FALSE(socket.readable());  // short: nothing more until the next event

  ASSERT_EQ(::write(pair.ends[1], "def", 3), 3);
  ASSERT_EQ(::shutdown(pair.ends[1], SHUT_WR), 0);
  socket.note(EPOLLIN | EPOLLRDHUP);
  EXPECT_TRUE(socket.peerEnded());
  EXPECT_EQ(socket.read_some(asio::buffer(into), ec), 3u);
  EXPECT_TRUE(socket.readable()) << "the peer's end, reported, is still to be read";
  EXPECT_EQ(socket.read_some(asio::buffer(into), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);

  // A read that fills the buffer may leave more behind.
  Pair full;
  Socket full_socket(loop, full.ends[0]);
  ASSERT_EQ(::write(full.ends[1], std::string(100, 'x').data(), 100), 100);
  EXPECT_EQ(full_socket.read_some(asio::buffer(into), ec), into.size());
  EXPECT_TRUE(full_socket.readable());
}

// A write that comes short or would block means there is no room until an event says so;
// an event of room, of the peer's end or of an error makes the socket writable again.
TEST(Socket, IsWritableAgainOnlyOnceAnEventSaysSo) {
  EventLoop loop;
  for (const std::uint32_t event :
       {std::uint32_t{EPOLLOUT}, std::uint32_t{EPOLLHUP}, std::uint32_t{EPOLLERR}}) {
    SCOPED_TRACE(event);
    Pair pair;
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(pair.ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    Socket socket(loop, pair.ends[0]);
    const std::string bytes(1 << 20, 'x');
    error_code ec;
    const std::size_t sent = socket.write_some(asio::buffer(bytes), ec);
    EXPECT_LT(sent, bytes.size());
    EXPECT_FALSE(socket.writable());
    socket.note(EPOLLIN);
    EXPECT_FALSE(socket.writable());
    socket.note(event);
    EXPECT_TRUE(socket.writable());
  }
}

// A reset by the peer is an error that the socket holds until it is asked, and an event
// reports it as the peer's end.
TEST(Socket, TellsAResetByThePeer) {
  EventLoop loop;
  testing_support::TcpPair pair;
  Socket socket(loop, pair.service);
  EXPECT_EQ(socket.pendingError(), 0);
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(pair.client);
  pair.client = -1;
  struct Seen final : Watcher {
    void onEvents(std::uint32_t got) override { events |= got; }
    std::uint32_t events = 0;
  } seen;
  ASSERT_TRUE(socket.watch(seen));
  for (int turn = 0; turn < 100 && !(seen.events & EPOLLERR); ++turn) loop.runOnce();
  socket.note(seen.events);
  EXPECT_TRUE(socket.peerEnded());
  EXPECT_EQ(socket.pendingError(), ECONNRESET);
  EXPECT_EQ(socket.pendingError(), 0);  // told once
}

}  // namespace
}  // namespace telemetry::http
