#pragma once

#include <string>
#include <string_view>

#include "telemetry/report_types.hpp"

namespace telemetry {

// Appends `text` as a JSON string, quotes included, escaping as the reply rules say: \" and
// \\, \b \f \n \r \t, \u00xx for other control bytes, \u003c \u003e \u0026, \u2028 \u2029, and
// \ufffd for each byte at which no valid UTF-8 sequence begins. Cannot fail.
void appendJsonString(std::string& out, std::string_view text);

// Appends `response` as one JSON object with no white space, members in declaration order,
// followed by one line feed. Cannot fail.
void appendJson(std::string& out, const telemetryResponse& response);

}  // namespace telemetry
