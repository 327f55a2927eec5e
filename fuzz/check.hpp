#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace telemetry::fuzz {

// Stops the run when a property of the code under test does not hold: the fuzzer then keeps
// the input as a crash, and a corpus replay fails.
inline void require(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

}  // namespace telemetry::fuzz
