#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "telemetry/log.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace telemetry::http {

// One single-threaded io_context per core that the process may use (its affinity mask, bounded
// by its cgroup's CPU quota), so connections share no lock; connections are spread over them
// round-robin.
class WorkerPool {
 public:
  explicit WorkerPool(Logger& log);
  // Serving has ended: the connections still open are cut off, and each loop is stopped and
  // joined before its io_context goes.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The event loop that takes the next connection.
  boost::asio::io_context& next();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

}  // namespace telemetry::http
