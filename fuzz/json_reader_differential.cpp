// The report reader's verdict (well-formed or not) against an independent validating parser.
//
// The other parser reads strict JSON as well, but it departs from our reading rules in three
// classes, which are mapped or left out here:
//   - it requires the whole text to be valid UTF-8, where we take any byte from 0x80 up inside
//     a string and refuse it outside one: each such byte is given to it as 0x7F, which stands
//     in the same two roles, so the verdict is unchanged;
//   - it refuses a \u escape of a surrogate that is not part of a pair, which the grammar
//     allows: such escapes are given to it as \ufffd, another escape;
//   - it refuses a number whose value does not fit a double or a 64-bit integer, where the
//     grammar alone counts: texts that it refuses for a number while every number in them is
//     grammatical are left out;
// and it limits nesting to 1024 levels, so texts nested more than 1000 deep are left out too.

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "telemetry/json_reader.hpp"

namespace telemetry {
namespace {

using fuzz::require;

constexpr std::size_t kMaxComparedDepth = 1000;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isSurrogateQuad(std::string_view hex) {
  return (hex[0] == 'd' || hex[0] == 'D') &&
         std::string_view("89abcdefABCDEF").find(hex[1]) != std::string_view::npos;
}

// The text as the other parser is given it. Each change keeps the verdict of our rules: a
// byte from 0x80 up and 0x7F are both plain inside a string and both an error outside one;
// the four hexadecimal digits after "\u" stay hexadecimal digits, which inside a string keeps
// an escape an escape and plain bytes plain, and outside a string follow a backslash, which is
// an error there anyway.
std::string mapped(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 0x7F;
  }
  for (std::size_t i = 0; i + 6 <= out.size(); ++i) {
    if (out[i] != '\\' || out[i + 1] != 'u') continue;
    const std::string_view hex = std::string_view(out).substr(i + 2, 4);
    if (std::all_of(hex.begin(), hex.end(), isHexDigit) && isSurrogateQuad(hex)) {
      out.replace(i + 2, 4, "fffd");
    }
  }
  return out;
}

// The lexical view of a text that the exclusions need: its deepest nesting of brackets
// outside strings, and whether every run of number bytes outside strings is a number of the
// grammar followed by a byte that may end one. For a well-formed text both are exact; for any
// other, a run that is not a number still proves it is not well-formed.
struct Lexicon {
  std::size_t deepest = 0;
  bool numbers_grammatical = true;
};

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool endsNumber(std::string_view text, std::size_t at) {
  return at == text.size() ||
         std::string_view(" \t\n\r,]}").find(text[at]) != std::string_view::npos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else.
bool isGrammaticalNumber(std::string_view run) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t first = i;
    while (i < run.size() && run[i] >= '0' && run[i] <= '9') ++i;
    return i > first;
  };
  if (i < run.size() && run[i] == '-') ++i;
  if (i < run.size() && run[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < run.size() && run[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
    ++i;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == run.size();
}

Lexicon lexiconOf(std::string_view text) {
  Lexicon lexicon;
  std::size_t depth = 0;
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      lexicon.deepest = std::max(lexicon.deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (isNumberByte(c) && c != 'e' && c != 'E') {
      // Runs that start with e or E are the ends of true and false.
      const std::size_t start = i;
      while (i < text.size() && isNumberByte(text[i])) ++i;
      if (!isGrammaticalNumber(text.substr(start, i - start)) || !endsNumber(text, i)) {
        lexicon.numbers_grammatical = false;
      }
      continue;
    } else if (c == 'e' || c == 'E') {
      while (i < text.size() && isNumberByte(text[i])) ++i;
      continue;
    }
    ++i;
  }
  return lexicon;
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string other_text = mapped(body);
  const Lexicon lexicon = lexiconOf(other_text);
  if (lexicon.deepest > kMaxComparedDepth) return 0;

  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(other_text);
  const simdjson::error_code other_error = parser.parse(padded).error();
  if (other_error == simdjson::NUMBER_ERROR && lexicon.numbers_grammatical) return 0;

  std::string version;
  std::string model;
  const StringMember members[] = {{"version", &version}, {"model", &model}};
  const bool well_formed = readStringMembers(body, members);
  fuzz::require(well_formed == (other_error == simdjson::SUCCESS),
                "the verdict agrees with the other parser's");
  return 0;
}
