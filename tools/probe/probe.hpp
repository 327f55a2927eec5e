#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace telemetry::probe {

// What is wrong with `reply` as the service's answer to the cross-origin preflight
// "OPTIONS /v1": anything but status 200 with each cross-origin field once, at the service's
// own value, and "Content-Length: 0". nullopt when nothing is.
std::optional<std::string> replyProblem(const boost::beast::http::response_header<>& reply);

// Sends "OPTIONS /v1" to `service` and reads the reply's header, all within `timeout`. A
// preflight writes no log line, so probing leaves the log as it was. Returns what went wrong:
// no connection, no reply in time, a reply that is not HTTP, or replyProblem's finding;
// nullopt when the service answered as it should. Cannot throw.
std::optional<std::string> probe(const boost::asio::ip::tcp::endpoint& service,
                                 std::chrono::milliseconds timeout);

}  // namespace telemetry::probe
