#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "telemetry/utf8.hpp"

namespace telemetry::fuzz {

// Stops the run when a property of the code under test does not hold: the fuzzer then keeps
// the input as a crash, and a corpus replay fails.
inline void require(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
inline bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text);
    if (!decoded.valid) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

}  // namespace telemetry::fuzz
