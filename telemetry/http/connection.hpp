#pragma once

#include <string>

#include "telemetry/http/exchange.hpp"
#include "telemetry/http/router.hpp"
#include "telemetry/log.hpp"

namespace telemetry::http {

class EventLoop;

// Takes over `fd`, an accepted non-blocking stream socket, and serves its requests on `loop`
// until the connection ends, or closes it when it cannot be served; `peer` is the peer address
// text. Must run on the loop's thread. An internal error that ends a connection is logged as a
// plain line, unless the service rethrows it; memory that runs out before the connection is
// made throws, the socket closed.
void adopt(EventLoop& loop, int fd, std::string peer, const Service& service);

// Sheds up to `count` of the connections of the calling thread's event loop that serve nobody
// or wait, for want of descriptors: those that linger after their last reply, the oldest
// first, then those that wait for memory, the heaviest first, with 503. Returns how many.
std::size_t shedForDescriptors(std::size_t count);

// Serves the requests that arrive on `fd`, a connected stream socket that it takes over, on the
// calling thread until the connection ends, writing the log to `log`; `peer` is the peer
// address text. Lets tests and fuzzers drive one connection in-process; an internal error is
// thrown.
void serveOne(int fd, std::string peer, const Router& router, Logger& log);

}  // namespace telemetry::http
