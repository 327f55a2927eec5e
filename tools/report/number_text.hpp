#pragma once

#include <cstdio>
#include <string>

namespace telemetry::log_report {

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
