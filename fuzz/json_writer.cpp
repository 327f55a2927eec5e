// The reply writer on arbitrary bytes: a text is written as one JSON string that is safe to
// embed in a script, and that reads back as the text with each byte at which no valid UTF-8
// sequence begins replaced by U+FFFD; a reply object reads back as the texts it was made of.

#include "telemetry/json_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "telemetry/json_reader.hpp"
#include "telemetry/report_types.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

using fuzz::require;

// The text that a JSON string written for `text` must read back as.
std::string repaired(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text);
    if (decoded.valid) {
      out.append(text.substr(0, decoded.length));
    } else {
      utf8::append(out, utf8::kReplacement);
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

// Valid UTF-8 with no control byte, no < > & and no U+2028 or U+2029: such a string can stand
// in HTML and in a script as it is.
bool isEmbeddable(std::string_view json) {
  while (!json.empty()) {
    const utf8::Decoded decoded = utf8::decode(json);
    const char32_t c = decoded.code_point;
    if (!decoded.valid || c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 ||
        c == 0x2029) {
      return false;
    }
    json.remove_prefix(decoded.length);
  }
  return true;
}

void checkString(std::string_view text) {
  std::string json;
  appendJsonString(json, text);
  require(json.size() >= 2 && json.front() == '"' && json.back() == '"',
          "a text is written between quotation marks");
  require(isEmbeddable(json), "a written string needs no further escaping to be embedded");
  std::string read_back;
  const StringMember members[] = {{"version", &read_back}};
  require(readStringMembers(R"({"version":)" + json + "}", members),
          "a written string is well-formed");
  require(read_back == repaired(text), "a written string reads back as the repaired text");
}

// The reply for one problem whose title and message are the two halves of `text`.
void checkReply(std::string_view text) {
  const std::size_t half = text.size() / 2;
  const telemetryResponse response{
      {Message{std::string(text.substr(0, half)), std::string(text.substr(half))}}};
  std::string json;
  appendJson(json, response);
  constexpr std::string_view kOpening = R"({"problems":[)";
  constexpr std::string_view kClosing = "]}\n";
  require(json.starts_with(kOpening) && json.ends_with(kClosing),
          "a reply is the problems object followed by a line feed");
  const std::string_view entry = std::string_view(json).substr(
      kOpening.size(), json.size() - kOpening.size() - kClosing.size());
  std::string title;
  std::string msg;
  const StringMember members[] = {{"title", &title}, {"msg", &msg}};
  require(readStringMembers(entry, members) && entry.starts_with(R"({"title":)"),
          "a problem entry is one object, title first");
  require(title == repaired(text.substr(0, half)) && msg == repaired(text.substr(half)),
          "a problem entry reads back as its texts");
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  telemetry::checkString(text);
  telemetry::checkReply(text);
  return 0;
}
