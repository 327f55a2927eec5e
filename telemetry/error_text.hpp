#pragma once

#include <string>

namespace telemetry {

// The system's description of an error number as failure texts carry it, beginning with a
// lower-case letter: "no such file or directory", "address already in use".
std::string systemReason(int error_number);

}  // namespace telemetry
