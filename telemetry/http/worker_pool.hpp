#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/log.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace telemetry::http {

// One single-threaded io_context per core that the process may use (its affinity mask, bounded
// by its cgroup's CPU quota), so connections share no lock; connections are spread over them
// round-robin. Each loop has its reactor open, its descriptors with it, before it
// takes a connection, so that no connection meets a loop that cannot be made.
class WorkerPool {
 public:
  // Makes the loops and starts their threads. They take at most half of the open-file limit,
  // the rest being the listener's and the connections'; a pool cut short by that, or by a
  // loop or thread that the system cannot give, serves on the loops made and says so on `log`.
  // Check failure() before use.
  explicit WorkerPool(Logger& log);
  // Serving has ended: the connections still open are cut off, and each loop is stopped and
  // joined before its io_context goes.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Why not even one loop could be made, such as "event loop: too many open files"; empty
  // when the pool serves.
  const std::string& failure() const { return failure_; }

  // The event loop that takes the next connection.
  boost::asio::io_context& next();

 private:
  // Makes one more loop and starts its thread; returns the failure's text, empty on success.
  std::string addLoop(Logger& log);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
  std::string failure_;
};

}  // namespace telemetry::http
