#include "telemetry/json_writer.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

// What each byte asks of the string writer:
//   kPlain          copied as is: printable ASCII other than " \ < > &, and 0x7F
//   a letter        written as a backslash and that letter: \" \\ \b \f \n \r \t
//   kHexEscape      written as \u00xx: the other bytes below 0x20, and < > &
//   kSequenceStart  from 0x80 up: copied with its sequence when it begins a valid one,
//                   except U+2028 and U+2029, which are written \u2028 and \u2029;
//                   otherwise that one byte is written \ufffd
constexpr char kPlain = 0;
constexpr char kHexEscape = 'u';
constexpr char kSequenceStart = 1;

constexpr std::array<char, 256> makeByteActions() {
  std::array<char, 256> actions{};
  for (int b = 0; b < 0x20; ++b) actions[b] = kHexEscape;
  for (int b = 0x80; b < 0x100; ++b) actions[b] = kSequenceStart;
  actions['"'] = '"';
  actions['\\'] = '\\';
  actions['\b'] = 'b';
  actions['\f'] = 'f';
  actions['\n'] = 'n';
  actions['\r'] = 'r';
  actions['\t'] = 't';
  actions['<'] = kHexEscape;
  actions['>'] = kHexEscape;
  actions['&'] = kHexEscape;
  return actions;
}

constexpr std::array<char, 256> kByteActions = makeByteActions();

char actionOf(char byte) { return kByteActions[static_cast<unsigned char>(byte)]; }

// Valid in UTF-8 but not in every JavaScript string literal, so they are always escaped.
constexpr bool isLineOrParagraphSeparator(char32_t code_point) {
  return code_point == 0x2028 || code_point == 0x2029;
}

// Index of the first byte from `pos` on that cannot be copied as is; text.size() if none.
// Valid multi-byte sequences are part of the run, so text in any script is copied in bulk.
std::size_t plainRunEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char action = actionOf(text[pos]);
    if (action == kPlain) {
      ++pos;
      continue;
    }
    if (action != kSequenceStart) return pos;
    // U+FFFD, which each byte that the reader repaired has become, is known by its bytes.
    if (text.substr(pos, 3) == "\xEF\xBF\xBD") {
      pos += 3;
      continue;
    }
    const utf8::Decoded decoded = utf8::decode(text.substr(pos));
    if (!decoded.valid || isLineOrParagraphSeparator(decoded.code_point)) return pos;
    pos += decoded.length;
  }
  return pos;
}

constexpr std::size_t kHexEscapeSize = 6;  // \u00xx

void putHexEscape(char* out, unsigned char byte) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
  std::memcpy(out, escape, kHexEscapeSize);
}

// Appends the \u00xx escapes of the run of bytes at the front of `text` that take one (as a
// text of nothing but "<" does, each byte six times over) through a small buffer, one append
// for many escapes; returns how many bytes it took.
std::size_t appendHexEscapeRun(std::string& out, std::string_view text) {
  constexpr std::size_t kMostAtOnce = 64;
  char buffer[kMostAtOnce * kHexEscapeSize];
  std::size_t taken = 0;
  while (taken < kMostAtOnce && taken < text.size() && actionOf(text[taken]) == kHexEscape) {
    putHexEscape(buffer + taken * kHexEscapeSize, static_cast<unsigned char>(text[taken]));
    ++taken;
  }
  out.append(buffer, taken * kHexEscapeSize);
  return taken;
}

// Writes the escape for the byte or sequence at the front of `text`, which plainRunEnd stopped
// at, or for the run of \u00xx escapes that it starts, and returns how many bytes of `text` it
// stands for.
std::size_t appendEscape(std::string& out, std::string_view text) {
  const char action = actionOf(text.front());
  if (action == kHexEscape) return appendHexEscapeRun(out, text);
  if (action != kSequenceStart) {
    const char escape[] = {'\\', action};
    out.append(escape, sizeof escape);
    return 1;
  }
  const utf8::Decoded decoded = utf8::decode(text);
  if (!decoded.valid) {
    out.append("\\ufffd");
  } else {
    out.append(decoded.code_point == 0x2028 ? "\\u2028" : "\\u2029");
  }
  return decoded.length;
}

void appendMessage(std::string& out, const Message& message) {
  out.append(R"({"title":)");
  appendJsonString(out, message.Title);
  out.append(R"(,"msg":)");
  appendJsonString(out, message.Msg);
  out.push_back('}');
}

// The size of the reply when no text needs an escape, so that one allocation usually suffices.
std::size_t unescapedSize(const telemetryResponse& response) {
  constexpr std::size_t kFrame = std::string_view(R"({"problems":[]})"
                                                  "\n")
                                     .size();
  constexpr std::size_t kEntryFrame = std::string_view(R"(,{"title":"","msg":""})").size();
  std::size_t size = kFrame;
  for (const Message& message : response.Problems) {
    size += kEntryFrame + message.Title.size() + message.Msg.size();
  }
  return size;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (true) {
    const std::size_t run_end = plainRunEnd(text, pos);
    out.append(text.data() + pos, run_end - pos);
    if (run_end == text.size()) break;
    pos = run_end + appendEscape(out, text.substr(run_end));
  }
  out.push_back('"');
}

void appendJson(std::string& out, const telemetryResponse& response) {
  out.reserve(out.size() + unescapedSize(response));
  out.append(R"({"problems":[)");
  bool first = true;
  for (const Message& message : response.Problems) {
    if (!first) out.push_back(',');
    first = false;
    appendMessage(out, message);
  }
  out.append("]}\n");
}

}  // namespace telemetry
