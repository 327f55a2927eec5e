#include "telemetry/http/worker_pool.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include "telemetry/cgroup_bounds.hpp"
#include "telemetry/error_text.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;

// What one loop holds open: its epoll instance, its eventfd and its timerfd.
constexpr rlim_t kDescriptorsPerLoop = 3;

// The open-file limit that the process runs under; RLIM_INFINITY when there is none.
rlim_t openFileLimit() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// How many loops `limit` leaves room for: half of it, and at least one.
unsigned loopsAllowed(rlim_t limit) {
  if (limit == RLIM_INFINITY) return std::numeric_limits<unsigned>::max();
  const rlim_t loops = limit / 2 / kDescriptorsPerLoop;
  return unsigned(std::clamp<rlim_t>(loops, 1, std::numeric_limits<unsigned>::max()));
}

// Opens the loop's reactor now, with its descriptors: any socket object needs it, even one
// never opened. Left to the first connection, its failure would land after the accept, with
// the connection in hand.
void openReactor(asio::io_context& context) { asio::ip::tcp::socket needs_reactor(context); }

void runForever(asio::io_context& context, Logger& log) {
  auto guard = asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log.line(std::string("http: ") + e.what());
    }
  }
}

}  // namespace

WorkerPool::WorkerPool(Logger& log) {
  const unsigned wanted = processCpuBudget();
  const rlim_t limit = openFileLimit();
  const unsigned allowed = std::min(wanted, loopsAllowed(limit));
  std::string cut_by = allowed < wanted ? "the open-file limit is " + std::to_string(limit) : "";
  while (contexts_.size() < allowed) {
    if (std::string failure = addLoop(log); !failure.empty()) {
      cut_by = std::move(failure);
      break;
    }
  }
  if (contexts_.empty()) {
    failure_ = std::move(cut_by);
  } else if (!cut_by.empty()) {
    log.line("http: serving on " + std::to_string(contexts_.size()) + " of " +
             std::to_string(wanted) + " event loops: " + cut_by);
  }
}

WorkerPool::~WorkerPool() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

std::string WorkerPool::addLoop(Logger& log) {
  int error_number = 0;
  try {
    auto context = std::make_unique<asio::io_context>(1);
    openReactor(*context);
    asio::io_context& loop = *context;
    contexts_.push_back(std::move(context));
    try {
      threads_.emplace_back([&loop, &log] { runForever(loop, log); });
    } catch (...) {
      contexts_.pop_back();
      throw;
    }
    return {};
  } catch (const boost::system::system_error& e) {
    error_number = e.code().value();
  } catch (const std::system_error& e) {
    error_number = e.code().value();
  }
  return "event loop: " + systemReason(error_number);
}

asio::io_context& WorkerPool::next() {
  next_ = (next_ + 1) % contexts_.size();
  return *contexts_[next_];
}

}  // namespace telemetry::http
