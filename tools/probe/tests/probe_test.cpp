/*
 * Checks replyProblem() on headers built in memory, and probe() against FakeService, which listens
 * on a real loopback socket. FakeService may serve its one connection on a thread of its own,
 * while probeWithin() runs the probe on another thread so that its wait can be bounded. The
 * recorded request passes from the server thread to the test by joining that thread, not by a
 * lock.
 */
#include "tools/probe/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telemetry::probe {
namespace {

namespace http = boost::beast::http;
using std::chrono::milliseconds;

// The header of the service's reply to "OPTIONS /v1", fields in the service's order.
http::response_header<> serviceReply() {
  http::response_header<> reply;
  reply.result(200);
  reply.set("Access-Control-Allow-Headers", "Content-Type");
  reply.set("Access-Control-Allow-Methods", "GET, OPTIONS");
  reply.set("Access-Control-Allow-Origin", "*");
  // Not among the fields that replyProblem() looks up, so its value has no bearing on the verdict.
  reply.set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
  reply.set("Content-Length", "0");
  return reply;
}

TEST(ReplyProblem, AcceptsTheServiceReplyAndNamesWhatDiffers) {
  struct Case {
    const char* what;
    std::function<void(http::response_header<>&)> change;
    std::string problem;  // empty: none
  };
  const std::vector<Case> cases = {
      {"as the service sends it", [](auto&) {}, ""},
      {"fields in another order, a field of no interest more",
       [](auto& r) {
         // Erasing and setting again moves the field behind the others, which changes the order
         // but not the content.
         r.erase("Access-Control-Allow-Origin");
         r.set("Access-Control-Allow-Origin", "*");
         r.set("Connection", "close");
       },
       ""},
      {"method not allowed", [](auto& r) { r.result(405); }, "status 405, not 200"},
      {"redirected", [](auto& r) { r.result(301); }, "status 301, not 200"},
      {"no origin", [](auto& r) { r.erase("Access-Control-Allow-Origin"); },
       "Access-Control-Allow-Origin is missing"},
      {"no methods", [](auto& r) { r.erase("Access-Control-Allow-Methods"); },
       "Access-Control-Allow-Methods is missing"},
      {"no headers", [](auto& r) { r.erase("Access-Control-Allow-Headers"); },
       "Access-Control-Allow-Headers is missing"},
      {"no length", [](auto& r) { r.erase("Content-Length"); }, "Content-Length is missing"},
      {"other methods", [](auto& r) { r.set("Access-Control-Allow-Methods", "GET, POST"); },
       "Access-Control-Allow-Methods is \"GET, POST\", not \"GET, OPTIONS\""},
      {"a value in another case",
       [](auto& r) { r.set("Access-Control-Allow-Headers", "content-type"); },
       "Access-Control-Allow-Headers is \"content-type\", not \"Content-Type\""},
      {"a body", [](auto& r) { r.set("Content-Length", "5"); },
       "Content-Length is \"5\", not \"0\""},
      {"origin twice", [](auto& r) { r.insert("Access-Control-Allow-Origin", "*"); },
       "Access-Control-Allow-Origin comes more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh header for each case, so that one case's change does not reach the next.
    http::response_header<> reply = serviceReply();
    c.change(reply);
    // No problem becomes the empty string, which is how a Case writes it.
    EXPECT_EQ(replyProblem(reply).value_or(""), c.problem);
  }
}

// A stand-in for the service on a loopback port of its own, for one connection.
class FakeService {
 public:
  enum class Manner {
    kAnswer,           // reads the request, sends `reply`, closes
    kCloseUnanswered,  // reads the request, closes
    kNeverAccept,      // listens but never accepts, as a stopped process does
  };

  FakeService(Manner manner, std::string reply = {}) : manner_(manner), reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind(); getsockname() then writes the
    // chosen port back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the listener at once. A probe may connect before the thread
    // reaches accept: the kernel queues the connection on the listening socket.
    if (manner_ != Manner::kNeverAccept) server_ = std::thread([this] { serve(); });
  }

  ~FakeService() { close(); }

  // Ends the service: what a probe waits on is reset or closed.
  void close() {
    // The order matters: the flag lets readable() give up within one 10 ms poll, the join then
    // ends the thread's use of the listener, and only after that is the descriptor closed. A
    // second call, as from the destructor after an explicit close(), finds nothing left to do.
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  boost::asio::ip::tcp::endpoint endpoint() const {
    return {boost::asio::ip::address_v4::loopback(), port_};
  }

  // What the probe sent, once the connection is over.
  std::string request() {
    // Without a connection or a close() this waits on, as the thread is still polling the
    // listener; call it after a probe. Under kNeverAccept there is no thread and the request is
    // empty.
    if (server_.joinable()) server_.join();
    return request_;
  }

 private:
  // Waits for `fd` to be readable, giving up when told to stop.
  bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    while (!stop_) {
      // The short timeout is there to look at stop_ again. A peer that hangs up also counts as
      // readable, and the read that follows then returns 0.
      if (::poll(&ready, 1, 10) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!readable(listener_)) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    char bytes[4096];
    // The blank line that ends a request header is sought in all the text so far, so it is found
    // even when split between two reads. Reading up to it before closing also keeps unread request
    // bytes from turning the close into a reset.
    while (request_.find("\r\n\r\n") == std::string::npos && readable(connection)) {
      const ssize_t got = ::read(connection, bytes, sizeof bytes);
      if (got <= 0) break;
      request_.append(bytes, static_cast<std::size_t>(got));
    }
    if (manner_ == Manner::kAnswer) {
      if (::write(connection, reply_.data(), reply_.size()) !=
          static_cast<ssize_t>(reply_.size())) {
        ADD_FAILURE() << "the reply was not sent whole";
      }
    }
    ::close(connection);
  }

  Manner manner_;
  std::string reply_;
  int listener_ = -1;
  unsigned short port_ = 0;
  // Set by the thread that calls close() while the server thread polls it, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread server_;
  // Written by the server thread without a lock; read it only after joining server_, as request()
  // does.
  std::string request_;
};

constexpr std::string_view kServiceReply =
    "HTTP/1.1 200 OK\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The probe's outcome, and how long it took. A probe that outlives `bound` is a failure; the
// fake service is then ended, which frees the probe from its wait.
struct Outcome {
  std::optional<std::string> problem;
  milliseconds took;
};
Outcome probeWithin(FakeService& service, milliseconds timeout,
                    milliseconds bound = milliseconds(5000)) {
  const auto started = std::chrono::steady_clock::now();
  const auto endpoint = service.endpoint();
  auto running = std::async(std::launch::async, [&] { return probe(endpoint, timeout); });
  if (running.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the probe was still waiting after " << bound.count() << " ms";
    // The future from std::async waits in its destructor for the probe to return, so leaving
    // without ending the service first could block the test here after all.
    service.close();
    return {"hung", bound};
  }
  return {running.get(),
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started)};
}

TEST(Probe, SendsThePreflightAndAcceptsTheServiceReply) {
  FakeService service(FakeService::Manner::kAnswer, std::string(kServiceReply));
  const Outcome outcome = probeWithin(service, milliseconds(1000));
  EXPECT_EQ(outcome.problem, std::nullopt);
  const std::string request = service.request();
  EXPECT_TRUE(request.starts_with("OPTIONS /v1 HTTP/1.1\r\n")) << request;
  // The line breaks on both sides pin the whole field: port 4000 would not match a request that
  // says 40001.
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(service.endpoint().port());
  EXPECT_NE(request.find(host + "\r\n"), std::string::npos) << request;
}

TEST(Probe, FailsOnAReplyThatIsNotTheServiceOwn) {
  // The second reply lacks all three cross-origin fields, yet only the origin is named, being
  // first in the probe's list. The third is not HTTP, so just the step is expected and the
  // parser's own wording is left open.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", "status 405, not 200"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "Access-Control-Allow-Origin is missing"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "read the reply: "},
  };
  for (const auto& [reply, problem] : cases) {
    SCOPED_TRACE(reply);
    FakeService service(FakeService::Manner::kAnswer, reply);
    const std::string said = probeWithin(service, milliseconds(1000)).problem.value_or("");
    EXPECT_NE(said.find(problem), std::string::npos) << said;
  }
}

TEST(Probe, FailsAtOnceWhenRefusedOrClosed) {
  std::optional<boost::asio::ip::tcp::endpoint> closed_port;
  {
    // Leaving the scope closes the listener, and the copied endpoint then names a port on which
    // this test no longer listens.
    FakeService gone(FakeService::Manner::kNeverAccept);
    closed_port = gone.endpoint();
  }
  const auto started = std::chrono::steady_clock::now();
  const auto refused = probe(*closed_port, milliseconds(1000));
  EXPECT_TRUE(refused.value_or("").starts_with("connect to 127.0.0.1:")) << refused.value_or("");
  // Half the probe's timeout, so a failure that came only from the deadline would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(500));

  // Connecting and sending succeed here, as the request is read before the close; the failure
  // therefore belongs to the read step.
  FakeService closing(FakeService::Manner::kCloseUnanswered);
  const Outcome unanswered = probeWithin(closing, milliseconds(1000));
  EXPECT_TRUE(unanswered.problem.value_or("").starts_with("read the reply: "))
      << unanswered.problem.value_or("");
  EXPECT_LT(unanswered.took, milliseconds(500));
}

// A stopped service's listener still completes connections in the kernel: only the deadline
// tells it from a live one.
TEST(Probe, GivesUpOnASilentServiceAtItsDeadline) {
  FakeService stopped(FakeService::Manner::kNeverAccept);
  const Outcome outcome = probeWithin(stopped, milliseconds(200));
  EXPECT_EQ(outcome.problem.value_or(""), "read the reply: no answer within 200 ms");
  // The clock starts before the probe sets its deadline, so the measured time cannot fall short of
  // the timeout.
  EXPECT_GE(outcome.took, milliseconds(200));
  EXPECT_LT(outcome.took, milliseconds(1000));
}

}  // namespace
}  // namespace telemetry::probe
