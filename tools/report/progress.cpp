/*
 * Redraws one terminal line by returning to its start and erasing what is left of the older text.
 * Whether to draw is settled at construction, update limits how often, and finish, which the
 * destructor also runs, wipes the line.
 */
#include "tools/report/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace telemetry::log_report {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(250);

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

// An unknown total stays enabled, and update then waits for more than 4194304 bytes. The first
// line comes after one full interval at the earliest.
Progress::Progress(std::optional<std::uint64_t> total)
    : enabled_(::isatty(STDERR_FILENO) == 1 && (!total || *total > kShownFrom)),
      total_(total),
      next_(std::chrono::steady_clock::now() + kInterval) {}

Progress::~Progress() { finish(); }

void Progress::update(std::uint64_t done) {
  if (!enabled_ || done <= kShownFrom) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + kInterval;
  if (total_ && *total_ > 0) {
    std::fprintf(stderr, "\rtelemetry-report: %.0f of %.0f MB read (%.0f%%)\x1b[K", megabytes(done),
                 megabytes(*total_),
                 100.0 * static_cast<double>(done) / static_cast<double>(*total_));
  } else {
    std::fprintf(stderr, "\rtelemetry-report: %.0f MB read\x1b[K", megabytes(done));
  }
  shown_ = true;
}

void Progress::finish() {
  if (shown_) std::fputs("\r\x1b[K", stderr);
  // Makes a second finish do nothing.
  shown_ = false;
}

}  // namespace telemetry::log_report
