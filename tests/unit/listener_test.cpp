#include "telemetry/http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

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
// closed, and the next connections are accepted and taken as before.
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
  const std::string failure =
      acceptConnections(listener, log, [&](Accepted socket, const sockaddr*, socklen_t) {
        taken.push_back(socket.fd());
        if (taken.size() == 1) throw std::bad_alloc();
        if (taken.size() == kClients) ::shutdown(listener.fd(), SHUT_RDWR);  // ends accepting
      });

  EXPECT_EQ(taken.size(), std::size_t(kClients));
  EXPECT_TRUE(failure.ends_with(": accept4: invalid argument")) << failure;
  const std::string lines = drain(log_pipe[0]);
  EXPECT_TRUE(lines.ends_with(" http: std::bad_alloc\n")) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  char byte = 0;
  EXPECT_EQ(::read(clients[0], &byte, 1), 0) << "the connection that was not taken is closed";
  for (const int fd : clients) ::close(fd);
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);
}

}  // namespace
}  // namespace telemetry::http
