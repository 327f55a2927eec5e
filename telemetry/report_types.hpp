#pragma once

#include <string>
#include <vector>

namespace telemetry {

// One client report.
struct telemetryReqBody {
  std::string Version;
  std::string Model;
};

// One problem for the client to show its user.
struct Message {
  std::string Title;
  std::string Msg;
};

// The reply to a report; Problems holds no entry or exactly one.
struct telemetryResponse {
  std::vector<Message> Problems;
};

}  // namespace telemetry
