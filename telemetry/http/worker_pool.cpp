/*
 * Sizes a set of event loops from the CPU budget and the open-file limit, then runs each on its
 * own thread. Construction stops at the first loop that fails, and the reason becomes failure_
 * when no loop exists or a log line when some do. The threads hold references to the loops and the
 * log, so both must outlive them.
 */
#include "telemetry/http/worker_pool.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include "telemetry/cgroup_bounds.hpp"
#include "telemetry/error_text.hpp"

namespace telemetry::http {
namespace {

// What one loop holds open: its epoll instance and its eventfd.
constexpr rlim_t kDescriptorsPerLoop = 2;

// The open-file limit that the process runs under; RLIM_INFINITY when there is none.
rlim_t openFileLimit() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// How many loops `limit` leaves room for: half of it, and at least one.
unsigned loopsAllowed(rlim_t limit) {
  if (limit == RLIM_INFINITY) return std::numeric_limits<unsigned>::max();
  // A limit of 1024 gives 1024 / 2 / 2 = 256 loops; a limit below 4 gives 0, which the clamp
  // raises to 1.
  const rlim_t loops = limit / 2 / kDescriptorsPerLoop;
  return unsigned(std::clamp<rlim_t>(loops, 1, std::numeric_limits<unsigned>::max()));
}

void runForever(EventLoop& loop, Logger& log) {
  // An exception from run() is logged and the same loop is entered again; only a normal return
  // ends the thread.
  for (;;) {
    try {
      loop.run();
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
  while (loops_.size() < allowed) {
    if (std::string failure = addLoop(log); !failure.empty()) {
      cut_by = std::move(failure);
      break;
    }
  }
  if (loops_.empty()) {
    failure_ = std::move(cut_by);
  } else if (!cut_by.empty()) {
    log.line("http: serving on " + std::to_string(loops_.size()) + " of " + std::to_string(wanted) +
             " event loops: " + cut_by);
  }
}

WorkerPool::~WorkerPool() {
  // Every loop is told to stop before the first join, so they wind down together.
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
}

std::string WorkerPool::addLoop(Logger& log) {
  int error_number = 0;
  try {
    loops_.push_back(std::make_unique<EventLoop>());
    EventLoop& loop = *loops_.back();
    try {
      // The reference stays good as loops_ grows, since the vector moves the pointers and not the
      // loops.
      threads_.emplace_back([&loop, &log] { runForever(loop, log); });
    } catch (...) {
      // Drops the loop that got no thread, so loops() lists only running ones.
      loops_.pop_back();
      throw;
    }
    return {};
  } catch (const std::system_error& e) {
    error_number = e.code().value();
  }
  return "event loop: " + systemReason(error_number);
}

}  // namespace telemetry::http
