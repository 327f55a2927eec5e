#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

#include "telemetry/http/event_loop.hpp"

namespace telemetry::http {

// A connection's socket, non-blocking, as its event loop sees it. It is registered with the
// loop the first time its connection has to wait, once and edge-triggered, so that a
// connection served without waiting costs no registration and one that waits again costs no
// call to the system. What it is ready for comes from that registration's events and from what
// its reads and writes find: a read that comes short or would block means nothing more is there
// to read until the next event (unless an event reported the peer's end, which a read finds only
// after the bytes before it), a write that comes short or would block that there is no room.
//
// Reads and writes have the forms and outcomes of a stream socket's: the end of input is
// `eof`, a socket with nothing to give or no room `would_block`.
class Socket : public boost::asio::socket_base {
 public:
  using error_code = boost::system::error_code;

  // Takes over `fd`, an open non-blocking stream socket, served on `loop`.
  Socket(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  // Takes over `from`'s descriptor and its registration, whose events go to `watcher` from now
  // on; `from` holds nothing afterwards. An event that `from` was still to be told of is not
  // delivered: the socket counts as readable, so that the next read finds out.
  Socket(Socket& from, Watcher& watcher);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  EventLoop& loop() const { return loop_; }
  int native_handle() const { return fd_; }

  std::size_t read_some(boost::asio::mutable_buffer into, error_code& ec);
  std::size_t write_some(boost::asio::const_buffer bytes, error_code& ec);
  void shutdown(shutdown_type what, error_code& ec);

  // Registers the socket with its loop for `watcher`, unless it is already; false when the
  // system refuses.
  bool watch(Watcher& watcher);
  // Takes in the readiness that an event of the registration reports.
  void note(std::uint32_t events);
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }
  // Whether an event has reported the peer's end of input, a reset or an error.
  bool peerEnded() const { return peer_ended_; }
  // The error that the socket has met and not yet reported through a call, such as a reset
  // by the peer; 0 when none. Reading it clears it.
  int pendingError() const;

 private:
  EventLoop& loop_;
  int fd_;
  bool watched_ = false;
  // Until the registration tells otherwise, the socket may be ready: the call finds out.
  bool readable_ = true;
  bool writable_ = true;
  bool peer_ended_ = false;  // an event reported the end of input or an error
};

}  // namespace telemetry::http
