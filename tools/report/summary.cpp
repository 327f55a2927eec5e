#include "tools/report/summary.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace telemetry::log_report {
HourKey hourOf(const LogTime& time) {
  return ((HourKey{time.year} * 100 + time.month) * 100 + time.day) * 100 + time.hour;
}

void Summary::addClient(const LogTime& time, const ClientFields& client) {
  ++reports;
  versions.add(client.version);
  models.add(client.model);
  iphashes.insert(client.iphash);
  const HourKey hour = hourOf(time);
  if (last_hour_count_ == nullptr || hour != last_hour_) {
    last_hour_ = hour;
    last_hour_count_ = &reports_by_hour[hour];
  }
  ++*last_hour_count_;
}

void Summary::merge(Summary&& other) {
  reports += other.reports;
  other_lines += other.other_lines;
  malformed += other.malformed;
  left_out += other.left_out;
  versions.merge(other.versions);
  models.merge(other.models);
  iphashes.merge(other.iphashes);
  last_hour_count_ = nullptr;
  for (const auto& [hour, count] : other.reports_by_hour) reports_by_hour[hour] += count;
  malformed_lines.insert(malformed_lines.end(), other.malformed_lines.begin(),
                         other.malformed_lines.end());
  keepFirstListed();
  for (const auto& [input, runs] : other.zero_runs) addZeroRun(input, runs.first_line, runs.bytes);
}

void Summary::addMalformed(const MalformedLine& line) {
  ++malformed;
  malformed_lines.push_back(line);
  // Blocks are read in any order, so the first lines are known only once sorted; trimming at
  // twice the limit keeps that rare.
  if (malformed_lines.size() >= 2 * kMaxListed) keepFirstListed();
}

void Summary::addZeroRun(std::size_t input, std::uint64_t line, std::uint64_t bytes) {
  ZeroRuns& runs = zero_runs[input];
  runs.first_line = runs.bytes == 0 ? line : std::min(runs.first_line, line);
  runs.bytes += bytes;
}

void Summary::keepFirstListed() {
  std::sort(malformed_lines.begin(), malformed_lines.end(),
            [](const MalformedLine& a, const MalformedLine& b) {
              return std::tie(a.input, a.line) < std::tie(b.input, b.line);
            });
  if (malformed_lines.size() > kMaxListed) malformed_lines.resize(kMaxListed);
}

}  // namespace telemetry::log_report
