#include "bench/hostile_shapes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace telemetry::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

std::string headerStart(std::string_view fields) {
  return "POST /v1 HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}

// A header of `total` bytes (at least its start) that never ends.
Errand unfinishedHeader(std::size_t total) {
  std::string bytes = "GET /v1 HTTP/1.1\r\nHost: a\r\nX: ";
  bytes.resize(std::max(total, bytes.size()), 'a');
  return {.bytes = bytes};
}

// `start` then `filler` bytes up to 64 KiB of a line that never ends, then a byte a second.
Errand endlessLine(std::string_view start, char filler) {
  std::string bytes = headerStart("Transfer-Encoding: chunked\r\n") + std::string(start);
  bytes.append(64 * 1024, filler);
  return {.bytes = bytes, .trickle = 1s, .trickle_byte = filler};
}

// The first `sent` bytes of a 1 MiB body that is one long version of `filler`, then a pause.
Errand stalledVersion(std::size_t sent, char filler) {
  std::string bytes =
      headerStart("Content-Type: application/json\r\nContent-Length: " + std::to_string(kMiB) +
                  "\r\n") +
      R"({"version":")";
  bytes.resize(bytes.size() + sent - 12, filler);
  return {.bytes = bytes};
}

// A whole 1 MiB report whose version is `filler` bytes, its reply left unread: the smallest
// receive buffer keeps the reply in the service rather than in our kernel.
Errand unreadReply(char filler) {
  std::string body = R"({"version":")";
  body.append(kMiB - body.size() - 2, filler).append(R"("})");
  return {.bytes = headerStart("Content-Length: " + std::to_string(body.size()) + "\r\n") + body,
          .receive_buffer = 1};
}

// A body over the bound announced, its 413 read; then nothing, or a byte every 4 s.
Errand refusedBody(std::chrono::milliseconds trickle) {
  return {
      .bytes = headerStart("Content-Length: 2000000\r\n"), .reads_reply = true, .trickle = trickle};
}

Errand oneReport() {
  constexpr std::string_view kBody = R"({"version":"1.4.2","model":"idle"})";
  return {.bytes = headerStart("Content-Length: " + std::to_string(kBody.size()) + "\r\n") +
                   std::string(kBody),
          .reads_reply = true};
}

}  // namespace

std::vector<Shape> everyShape() {
  const Errand stall40k = stalledVersion(40'000, 'a');
  const auto waiters = [&](Leaving leaving, const char* how) {
    return Shape{std::string("waiters-") + how,
                 std::string("200 clients stalled as stall-40k, which connect first and stay, and "
                             "2,000 more that close midway with ") +
                     (leaving == Leaving::kMidway ? "an orderly close (FIN)" : "a reset (RST)"),
                 {{200, stall40k}, {2000, stall40k, leaving, 1}}};
  };
  std::vector<Shape> shapes = {
      {"header-1k", "1,000 bytes of a header, then nothing", {{19000, unfinishedHeader(1000)}}},
      {"header-8k", "8,000 bytes of a header, then nothing", {{18000, unfinishedHeader(8000)}}},
      {"header-32k", "32,000 bytes of a header, then nothing", {{9000, unfinishedHeader(32000)}}},
      {"header-1m", "1 MiB of a header, then nothing", {{1000, unfinishedHeader(kMiB)}}},
      {"chunk-ext",
       "a chunk line whose extension never ends: 64 KiB of it, then a byte a second",
       {{5000, endlessLine("5;", 'e')}}},
      {"trailers",
       "the last chunk, then a trailer field that never ends: 64 KiB, then a byte a "
       "second",
       {{5000, endlessLine("0\r\nX-Trailer: ", 't')}}},
      {"stall-40k",
       "`{\"version\":\"` and `a` bytes, 40,000 bytes of a 1 MiB body, then a pause",
       {{10000, stall40k}}},
      {"stall-200k",
       "`{\"version\":\"` and 0xFF bytes, 200,000 bytes of a 1 MiB body, then a pause",
       {{6000, stalledVersion(200'000, '\xff')}}},
      {"unread-ff",
       "a whole 1 MiB report, its version 0xFF bytes, its reply never read",
       {{200, unreadReply('\xff')}}},
      {"unread-lt",
       "a whole 1 MiB report, its version `<` bytes, its reply never read",
       {{200, unreadReply('<')}}},
      {"413-quiet",
       "a 2,000,000-byte body announced; reads its 413, then sends nothing",
       {{19900, refusedBody(0ms)}}},
      {"413-trickle",
       "a 2,000,000-byte body announced; reads its 413, then a byte every 4 s",
       {{19900, refusedBody(4s)}}},
      waiters(Leaving::kMidway, "fin"),
      waiters(Leaving::kResetMidway, "rst"),
      {"idle", "one report, its reply read, then idle on keep-alive", {{10000, oneReport()}}},
  };
  const auto groupOf = [&](const std::string& name) {
    for (const Shape& s : shapes) {
      if (s.name == name) return s.groups.front();
    }
    std::abort();
  };
  // A mix connects as one wave.
  const auto sized = [](Group group, std::size_t count) {
    group.count = count;
    group.wave = 0;
    return group;
  };
  Shape lines{"mix-lines", "3,000 each of chunk-ext, trailers and header-32k at once", {}};
  for (const char* name : {"chunk-ext", "trailers", "header-32k"}) {
    lines.groups.push_back(sized(groupOf(name), 3000));
  }
  Shape all{"mix-all", "", {}};
  for (const Shape& s : shapes) {
    if (s.name.starts_with("waiters")) continue;
    const std::size_t count = s.name == "header-1m"          ? 100
                              : s.name.starts_with("unread") ? 20
                              : s.name == "idle"             ? 2000
                                                             : 1700;
    all.groups.push_back(sized(s.groups.front(), count));
  }
  all.groups.push_back(sized(waiters(Leaving::kMidway, "fin").groups[0], 100));
  all.groups.push_back(sized(waiters(Leaving::kMidway, "fin").groups[1], 1000));
  all.groups.push_back(sized(waiters(Leaving::kResetMidway, "rst").groups[1], 1000));
  all.what = "every shape at once, " + std::to_string(all.clients()) + " clients in all";
  shapes.push_back(std::move(lines));
  shapes.push_back(std::move(all));
  return shapes;
}

Shape scaled(Shape shape, std::size_t clients) {
  const double factor = double(clients) / double(shape.clients());
  for (Group& g : shape.groups) {
    g.count = std::max<std::size_t>(1, std::size_t(std::llround(double(g.count) * factor)));
  }
  return shape;
}

}  // namespace telemetry::bench
