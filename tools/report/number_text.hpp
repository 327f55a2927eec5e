#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace telemetry::log_report {

// `part` of `whole`, as a fraction; none of nothing.
inline double shareOf(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// A share in percent with one decimal: 41.7%.
inline std::string percentText(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * share);
  return text;
}

// A share as a decimal fraction with at most six decimals and no trailing zeros: 0.416667,
// 0.5, 1, 0.
inline std::string fractionText(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", share);
  std::string fraction = text;
  while (fraction.ends_with('0')) fraction.pop_back();
  if (fraction.ends_with('.')) fraction.pop_back();
  return fraction;
}

}  // namespace telemetry::log_report
