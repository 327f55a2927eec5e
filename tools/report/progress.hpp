#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace telemetry::log_report {

// A progress line on standard error, rewritten in place a few times a second, for inputs of
// more than a few megabytes; nothing at all unless standard error is a terminal.
class Progress {
 public:
  // `total`: the inputs' size in bytes, when all of them are regular files.
  explicit Progress(std::optional<std::uint64_t> total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Tells how many bytes of the inputs have been taken so far.
  void update(std::uint64_t done);
  // Clears the line, if one was shown.
  void finish();

 private:
  static constexpr std::uint64_t kShownFrom = 4 << 20;

  bool enabled_;
  bool shown_ = false;
  std::optional<std::uint64_t> total_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace telemetry::log_report
