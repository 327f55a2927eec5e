#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace telemetry {

// The most string members that one reading takes.
inline constexpr std::size_t kMaxStringMembers = 2;

// A string member of the outermost object that the reader takes, and where its text goes.
struct StringMember {
  std::string_view name;  // lower-case ASCII
  std::string* value;
};

// Reads `body` by the report reading rules and returns whether it was well-formed.
//
// Nothing is assigned unless the whole body is one well-formed JSON text (strict RFC 8259,
// nesting at most 10000 deep, no byte-order mark) whose value is an object. Then each member
// of that object, in order, whose unescaped name equals a member name exactly, or else without
// regard to case (ASCII letters, U+017F for s, U+212A for k), and whose value is a string,
// replaces that member's text; null and values of other kinds leave it as it was. Unescaping
// joins surrogate pairs and gives U+FFFD for a lone surrogate escape and for each raw byte at
// which no valid UTF-8 sequence begins, so every assigned text is valid UTF-8.
//
// `members` holds at most kMaxStringMembers members. Memory and stack do not grow with nesting
// depth. Cannot fail.
bool readStringMembers(std::string_view body, std::span<const StringMember> members);

}  // namespace telemetry
