#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/http/event_loop.hpp"
#include "telemetry/log.hpp"

namespace telemetry::http {

// One single-threaded event loop per core that the process may use (its affinity mask, bounded
// by its cgroup's CPU quota), so connections share no lock; each loop accepts the connections
// that it serves. Each loop has its descriptors open before the listener, so that no
// connection meets a loop that cannot be made.
class WorkerPool {
 public:
  // Makes the loops and starts their threads. They take at most half of the open-file limit,
  // the rest being the listener's and the connections'; a pool cut short by that, or by a
  // loop or thread that the system cannot give, serves on the loops made and says so on `log`.
  // Check failure() before use.
  explicit WorkerPool(Logger& log);
  // Serving has ended: each loop is stopped and joined, then the connections still open are
  // cut off as their loop goes.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Why not even one loop could be made, such as "event loop: too many open files"; empty
  // when the pool serves.
  const std::string& failure() const { return failure_; }

  // The loops, each running on its thread.
  const std::vector<std::unique_ptr<EventLoop>>& loops() const { return loops_; }

 private:
  // Makes one more loop and starts its thread; returns the failure's text, empty on success.
  std::string addLoop(Logger& log);

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::string failure_;
};

}  // namespace telemetry::http
