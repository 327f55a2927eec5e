#pragma once

// The shapes of attack of bench/hostile_mix: what each hostile client sends, reads and does
// afterwards, and how many of each a shape sets on the service.

#include <cstddef>
#include <string>
#include <vector>

#include "bench/hostile_clients.hpp"

namespace telemetry::bench {

// One shape: its name for --shapes, what its clients do, and its groups of clients.
struct Shape {
  std::string name;
  std::string what;
  std::vector<Group> groups;

  std::size_t clients() const {
    std::size_t all = 0;
    for (const Group& g : groups) all += g.count;
    return all;
  }
};

// Every shape with its default counts: enough clients of each to stress a service in a 64 to
// 256 MiB group, the mixes at most 20,000 in all.
std::vector<Shape> everyShape();

// The shape with its groups scaled alike so that they hold `clients` in all.
Shape scaled(Shape shape, std::size_t clients);

}  // namespace telemetry::bench
