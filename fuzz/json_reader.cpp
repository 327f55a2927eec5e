// The report reader on arbitrary bytes: it never fails, assigns nothing to a body that is not
// well-formed, assigns only valid UTF-8, and gives a document the same verdict wherever it
// stands.

#include "telemetry/json_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

using fuzz::isValidUtf8;
using fuzz::require;

constexpr std::size_t kMaxDepth = 10000;

// Texts that no member assignment can leave behind by chance: they show what was not assigned.
constexpr std::string_view kUnsetVersion = "unset version";
constexpr std::string_view kUnsetModel = "unset model";

struct Reading {
  bool well_formed = false;
  std::string version{kUnsetVersion};
  std::string model{kUnsetModel};

  bool operator==(const Reading&) const = default;
};

Reading read(std::string_view body) {
  Reading reading;
  const StringMember members[] = {{"version", &reading.version}, {"model", &reading.model}};
  reading.well_formed = readStringMembers(body, members);
  return reading;
}

bool isJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the value of a well-formed text is an object.
bool holdsObject(std::string_view text) {
  const auto first = std::find_if_not(text.begin(), text.end(), isJsonWhitespace);
  return first != text.end() && *first == '{';
}

// The deepest nesting of arrays and objects in a well-formed text.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void checkReading(std::string_view body, const Reading& reading) {
  if (!reading.well_formed || !holdsObject(body)) {
    require(reading.version == kUnsetVersion && reading.model == kUnsetModel,
            "only an object that is well-formed as a whole yields members");
  }
  require(isValidUtf8(reading.version) && isValidUtf8(reading.model),
          "assigned texts are valid UTF-8");
}

// White space around the value changes nothing, for any body.
void checkSurroundingWhitespace(std::string_view body, const Reading& reading) {
  const std::string padded = " \t\n" + std::string(body) + "\r\n ";
  require(read(padded) == reading, "white space around a body changes nothing");
}

// A well-formed document is a well-formed member value one level deeper, unless that passes
// the nesting limit; and a member value is never taken for a member of the outer object.
void checkNested(std::string_view document, const Reading& reading) {
  if (!reading.well_formed) return;
  const std::string nested = R"({"version":"ok","d":)" + std::string(document) + "}";
  const Reading outer = read(nested);
  if (nestingDepth(document) >= kMaxDepth) {
    require(!outer.well_formed, "nesting deeper than the limit is not well-formed");
    return;
  }
  require(outer.well_formed, "a well-formed document is a well-formed member value");
  require(outer.version == "ok" && outer.model == kUnsetModel,
          "members of a nested value are not members of the outer object");
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Reading reading = read(body);
  checkReading(body, reading);
  checkSurroundingWhitespace(body, reading);
  checkNested(body, reading);
  return 0;
}
