#include "tools/probe/probe.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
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

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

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

asio::awaitable<std::optional<std::string>> exchange(asio::ip::tcp::endpoint service,
                                                     std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange: every operation below ends by it.
  stream.expires_after(timeout);
  const std::string address = service.address().to_string() + ":" + std::to_string(service.port());

  auto [connect_error] = co_await stream.async_connect(service, kNoThrow);
  if (connect_error) co_return failure("connect to " + address, connect_error, timeout);

  http::request<http::empty_body> request{http::verb::options, "/v1", 11};
  request.set(http::field::host, address);
  request.set(http::field::connection, "close");
  auto [write_error, written] = co_await http::async_write(stream, request, kNoThrow);
  if (write_error) co_return failure("send the request", write_error, timeout);

  // The header says all: a healthy reply has no body.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> reply;
  auto [read_error, read] = co_await http::async_read_header(stream, buffer, reply, kNoThrow);
  if (read_error) co_return failure("read the reply", read_error, timeout);
  co_return replyProblem(reply.get().base());
}

}  // namespace

std::optional<std::string> replyProblem(const http::response_header<>& reply) {
  if (reply.result_int() != 200) {
    return "status " + std::to_string(reply.result_int()) + ", not 200";
  }
  for (const auto& [name, value] : kReplyFields) {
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
  std::optional<std::string> problem = "the exchange did not finish";
  asio::co_spawn(context, exchange(service, timeout),
                 [&problem](std::exception_ptr thrown, std::optional<std::string> outcome) {
                   if (thrown) {
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& error) {
                       problem = error.what();
                     } catch (...) {
                       problem = "the exchange failed";
                     }
                     return;
                   }
                   problem = std::move(outcome);
                 });
  context.run();
  return problem;
}

}  // namespace telemetry::probe
