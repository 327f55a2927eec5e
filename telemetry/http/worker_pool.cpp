#include "telemetry/http/worker_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

#include "telemetry/cpu_budget.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;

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
  const unsigned count = processCpuBudget();
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  for (auto& context : contexts_) {
    threads_.emplace_back([&context, &log] { runForever(*context, log); });
  }
}

WorkerPool::~WorkerPool() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

asio::io_context& WorkerPool::next() {
  next_ = (next_ + 1) % contexts_.size();
  return *contexts_[next_];
}

}  // namespace telemetry::http
