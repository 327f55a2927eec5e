/*
 * Checks the syntax of an HTTP/1 request header one byte at a time, as a state machine that
 * resumes where the last call stopped. judge() feeds each new byte to step(), which names the next
 * state and notes the offsets of the request line and the minor version digit. Ended and refused
 * are final, so bytes after the header are not looked at.
 */
#include "telemetry/http/header_syntax.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace telemetry::http {
namespace {

// What a byte may be in a header.
enum : std::uint8_t {
  kTokenByte = 1,   // tchar: a method or field name
  kTargetByte = 2,  // visible and not a blank: a request-target
  kValueByte = 4,   // in a field value: visible, blank or tab
};

// Built at compile time. Control bytes other than tab, and 0x7F, keep class 0 and fit nowhere;
// bytes from 0x80 up pass in targets and values but not in names.
constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x21; c < 0x100; ++c) {
    if (c != 0x7F) classes[c] = kTargetByte | kValueByte;
  }
  classes[' '] = kValueByte;
  classes['\t'] = kValueByte;
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 0x80; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kTokenMarks.find(char(c)) != std::string_view::npos) classes[c] |= kTokenByte;
  }
  return classes;
}();

bool is(char c, std::uint8_t byte_class) {
  // The cast matters where char is signed: a byte such as 0xE9 would give a negative index.
  return (kByteClasses[static_cast<unsigned char>(c)] & byte_class) != 0;
}

constexpr std::string_view kVersionPrefix = "HTTP/1.";

}  // namespace

// Each call must pass the header from its first byte, not just what is new: after 10 sound bytes,
// the next call starts at header[10].
HeaderSyntax::Verdict HeaderSyntax::judge(std::string_view header) {
  // Past 4 GiB an offset would not fit; the exchange refuses a header long before.
  const std::size_t size = std::min<std::size_t>(header.size(), UINT32_MAX);
  while (checked_ < size && state_ != State::kEnded && state_ != State::kRefused) {
    state_ = step(state_, header[checked_], checked_);
    ++checked_;
  }
  if (state_ == State::kEnded) return Verdict::kEnded;
  return state_ == State::kRefused ? Verdict::kRefused : Verdict::kSoundSoFar;
}

HeaderSyntax::State HeaderSyntax::step(State state, char c, std::uint32_t at) {
  switch (state) {
    case State::kLineStart:
      if (c == '\r') return State::kLeadingLF;
      // Empty lines before the request are skipped, so "\r\nGET" gives a start of 2.
      start_ = at;
      return is(c, kTokenByte) ? State::kMethod : State::kRefused;
    case State::kLeadingLF:
      return c == '\n' ? State::kLineStart : State::kRefused;
    case State::kMethod:
      if (c == ' ') return State::kTargetStart;
      return is(c, kTokenByte) ? State::kMethod : State::kRefused;
    // A state of its own, so that an empty target, as in two blanks running, is refused.
    case State::kTargetStart:
      return is(c, kTargetByte) ? State::kTarget : State::kRefused;
    case State::kTarget:
      if (c == ' ') return State::kVersion;
      return is(c, kTargetByte) ? State::kTarget : State::kRefused;
    case State::kVersion:
      if (c != kVersionPrefix[version_matched_]) return State::kRefused;
      // The seventh match, the dot, leads on to the digit; "HTTP/2" fails at the "2".
      return ++version_matched_ == kVersionPrefix.size() ? State::kMinor : State::kVersion;
    case State::kMinor:
      minor_digit_ = at;
      return c >= '0' && c <= '9' ? State::kRequestLineCR : State::kRefused;
    case State::kRequestLineCR:
      return c == '\r' ? State::kLineLF : State::kRefused;
    case State::kLineLF:
      return c == '\n' ? State::kFieldStart : State::kRefused;
    case State::kFieldStart:
      if (c == '\r') return State::kEndLF;
      // A blank is no token byte, so a folded continuation line is refused here, and "Host :" in
      // the next state.
      return is(c, kTokenByte) ? State::kFieldName : State::kRefused;
    case State::kFieldName:
      if (c == ':') return State::kFieldValue;
      return is(c, kTokenByte) ? State::kFieldName : State::kRefused;
    case State::kFieldValue:
      // Back to the state that ends the request line too; a bare LF in a value is refused.
      if (c == '\r') return State::kLineLF;
      return is(c, kValueByte) ? State::kFieldValue : State::kRefused;
    case State::kEndLF:
      return c == '\n' ? State::kEnded : State::kRefused;
    case State::kEnded:
    case State::kRefused:
      break;
  }
  return state;
}

}  // namespace telemetry::http
