#pragma once

#include <string>

#include "telemetry/http/router.hpp"
#include "telemetry/log.hpp"

namespace telemetry::http {

struct ServerOptions {
  unsigned short port = 9999;
  Router* router = nullptr;
  Logger* log = nullptr;  // for the server's own plain lines and the lines of the requests
};

// Opens the listener on every local address (one IPv6 socket that takes IPv4 peers too, or
// IPv4 alone where the system has no IPv6), and serves until opening or accepting fails for
// good. Returns that failure's text, such as "listen tcp :9999: bind: address already in use".
std::string listenAndServe(const ServerOptions& options);

}  // namespace telemetry::http
