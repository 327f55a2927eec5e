#include "telemetry/error_text.hpp"

#include <cctype>
#include <cstring>

namespace telemetry {

std::string systemReason(int error_number) {
  char buffer[128];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  std::string reason = strerror_r(error_number, buffer, sizeof buffer);
  if (!reason.empty()) reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace telemetry
