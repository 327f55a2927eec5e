/*
 * Makes one HTTP exchange with Boost.Beast and judges the header that comes back. probe() runs
 * connect, send and read as a chain of handlers on an io_context of its own, and the step that
 * ends the chain leaves its verdict in one local optional. replyProblem() touches no network, so
 * it also works on a header built in memory; it stops at the first difference, status before
 * fields.
 */
#include "tools/probe/probe.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <string_view>
#include <utility>

namespace telemetry::probe {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The fields that the service's preflight reply carries, each once and with this value.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kReplyFields{{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Content-Length", "0"},
}};

std::string failure(std::string_view step, beast::error_code error,
                    std::chrono::milliseconds timeout) {
  if (error == beast::error::timeout) {
    return std::string(step) + ": no answer within " + std::to_string(timeout.count()) + " ms";
  }
  return std::string(step) + ": " + error.message();
}

}  // namespace

std::optional<std::string> replyProblem(const http::response_header<>& reply) {
  if (reply.result_int() != 200) {
    return "status " + std::to_string(reply.result_int()) + ", not 200";
  }
  for (const auto& [name, value] : kReplyFields) {
    // Field names match without regard to case. The range tells an absent field from a repeated
    // one before the value is compared, exactly and with case.
    const auto [first, last] = reply.equal_range(name);
    if (first == last) return std::string(name) + " is missing";
    if (std::next(first) != last) return std::string(name) + " comes more than once";
    if (first->value() != value) {
      return std::string(name) + " is \"" + std::string(first->value()) + "\", not \"" +
             std::string(value) + "\"";
    }
  }
  return std::nullopt;
}

std::optional<std::string> probe(const asio::ip::tcp::endpoint& service,
                                 std::chrono::milliseconds timeout) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  // One deadline for the whole exchange: every operation below ends by it.
  stream.expires_after(timeout);
  const std::string address = service.address().to_string() + ":" + std::to_string(service.port());
  http::request<http::empty_body> request{http::verb::options, "/v1", 11};
  request.set(http::field::host, address);
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  // The header says all: a healthy reply has no body.
  http::response_parser<http::empty_body> reply;
  // Starts out as a problem, so that a run() that ends before the last handler cannot pass for
  // success; only replyProblem() finding nothing clears it.
  std::optional<std::string> problem = "the exchange did not finish";

  // Connect, send, read the header; each step's handler starts the next. Everything they use
  // lives in this frame, which outlasts run().
  stream.async_connect(service, [&](beast::error_code error) {
    if (error) {
      problem = failure("connect to " + address, error, timeout);
      return;
    }
    http::async_write(stream, request, [&](beast::error_code error, std::size_t) {
      if (error) {
        problem = failure("send the request", error, timeout);
        return;
      }
      http::async_read_header(stream, buffer, reply, [&](beast::error_code error, std::size_t) {
        problem =
            error ? failure("read the reply", error, timeout) : replyProblem(reply.get().base());
      });
    });
  });
  try {
    // Blocks until no operation is pending. A failed step starts no further one, so run() then
    // returns with that step's message in `problem`.
    context.run();
  } catch (const std::exception& error) {
    problem = error.what();
  }
  return problem;
}

}  // namespace telemetry::probe
