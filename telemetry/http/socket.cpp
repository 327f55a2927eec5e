/*
 * Turns the results of socket calls into Boost error codes and tracks whether the descriptor is
 * worth reading or writing. Short or blocked transfers lower the readiness flags, and epoll events
 * raise them again. Because events are edge-triggered, a flag lowered while data or room remains
 * could leave its connection waiting for an event that does not come.
 */
#include "telemetry/http/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <utility>

namespace telemetry::http {
namespace {

namespace asio = boost::asio;

Socket::error_code failure(int error_number) {
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) return asio::error::would_block;
  return {error_number, boost::system::system_category()};
}

}  // namespace

// What a registration asks to be told of.
constexpr std::uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

Socket::Socket(Socket& from, Watcher& watcher)
    : loop_(from.loop_),
      fd_(std::exchange(from.fd_, -1)),
      watched_(from.watched_),
      writable_(from.writable_),
      peer_ended_(from.peer_ended_) {
  // If this fails, watched_ turns false and a later watch() tries a fresh registration.
  if (watched_) watched_ = loop_.rewatch(fd_, kEvents, watcher) == 0;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Socket::read_some(asio::mutable_buffer into, error_code& ec) {
  ec = {};
  // A recv of zero bytes returns 0, which would be taken for the end of input below.
  if (into.size() == 0) return 0;
  const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
  if (got > 0) {
    // What an event reported as the peer's end stays to be read after the bytes before it.
    readable_ = std::size_t(got) == into.size() || peer_ended_;
    return std::size_t(got);
  }
  if (got == 0) {
    ec = asio::error::eof;
  } else {
    ec = failure(errno);
    if (ec == asio::error::would_block) readable_ = false;
  }
  return 0;
}

std::size_t Socket::write_some(asio::const_buffer bytes, error_code& ec) {
  ec = {};
  if (bytes.size() == 0) return 0;
  // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE.
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent >= 0) {
    writable_ = std::size_t(sent) == bytes.size();
    return std::size_t(sent);
  }
  ec = failure(errno);
  if (ec == asio::error::would_block) writable_ = false;
  return 0;
}

int Socket::pendingError() const {
  int error_number = 0;
  socklen_t length = sizeof error_number;
  // When getsockopt itself fails, its own errno stands in for the socket's error.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) return errno;
  return error_number;
}

void Socket::shutdown(shutdown_type what, error_code& ec) {
  ec = ::shutdown(fd_, what) == 0 ? error_code() : failure(errno);
}

bool Socket::watch(Watcher& watcher) {
  if (watched_) return true;
  watched_ = loop_.watch(fd_, kEvents, watcher) == 0;
  return watched_;
}

void Socket::note(std::uint32_t events) {
  // Nothing clears this flag again, so later short reads keep the socket readable until recv meets
  // the end or would block.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_ended_ = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
}

}  // namespace telemetry::http
