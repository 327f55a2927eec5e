#pragma once

#include <cstdint>
#include <string_view>

namespace telemetry {

namespace http {
class Reply;
class Request;
}  // namespace http

// 32-bit FNV-1a of the bytes of `text`. Cannot fail.
std::uint32_t hash(std::string_view text);

// Sets the three cross-origin fields on the reply.
void setCorsHeaders(http::Reply& w);

// The handler of the report route.
void versionHandler(http::Reply& w, http::Request& r);

}  // namespace telemetry
