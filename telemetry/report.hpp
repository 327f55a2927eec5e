#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

namespace http {
class Reply;
class Request;
struct BodyRead;
}  // namespace http

// The latest version: set once by start-up before the listener opens, only read afterwards,
// so it needs no lock.
extern std::string version;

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

// 32-bit FNV-1a of the bytes of `text`. Cannot fail.
std::uint32_t hash(std::string_view text);

// Sets the three cross-origin fields on the reply.
void setCorsHeaders(http::Reply& w);

// The handler of the report route.
void versionHandler(http::Reply& w, http::Request& r);

}  // namespace telemetry
