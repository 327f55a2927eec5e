#include "tools/report/container_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace telemetry::report {
namespace {

using namespace std::string_view_literals;

TEST(ContainerLine, TakesOffTheFramingOfEachRuntime) {
  struct Case {
    std::string_view line;
    ContainerLine::Kind kind;
    bool framed;
    std::string_view stream;
    std::string_view text;
  };
  constexpr auto kWhole = ContainerLine::kWhole;
  constexpr auto kPart = ContainerLine::kPart;
  constexpr auto kMalformed = ContainerLine::kMalformed;
  const Case cases[] = {
      {"2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m", kWhole, false, "",
       "2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m"},
      {"anything else", kWhole, false, "", "anything else"},
      {"", kWhole, false, "", ""},
      {"2026-12-21T09:38:12.123456789Z stderr F 2026/12/21 09:38:12 INFO x", kWhole, true, "stderr",
       "2026/12/21 09:38:12 INFO x"},
      {"2026-12-21T09:38:12Z stdout P part one ", kPart, true, "stdout", "part one "},
      {"2026-12-21T09:38:12+01:00 stderr F ", kWhole, true, "stderr", ""},
      {"2026-12-21T09:38:12Z stdin F x", kMalformed, true, "", ""},
      {"2026-12-21T09:38:12Z stderr X x", kMalformed, true, "", ""},
      {"2026-12-21T09:38:12Z stderr F", kMalformed, true, "", ""},
      {"2026-12-21T09:38:12Z", kMalformed, true, "", ""},
      {R"({"log":"2026/12/21 09:38:12 INFO x\n","stream":"stderr","time":"2026-12-21T09:38:12Z"})",
       kWhole, true, "stderr", "2026/12/21 09:38:12 INFO x"},
      {R"({"stream":"stdout","log":"a part","time":"t"})", kPart, true, "stdout", "a part"},
      // Every JSON escape, a surrogate pair and the escapes Docker writes for <, > and &.
      {R"({"log":"q\" b\\ s\/ \b\f\n\r\t \u003cb\u003e \u0026 \ud83d\ude00 \u00e9\n","stream":"stderr"})",
       kWhole, true, "stderr", "q\" b\\ s/ \b\f\n\r\t <b> & \xf0\x9f\x98\x80 \xc3\xa9"},
      {R"({"log":"x\n","stream":"stderr","attrs":{"tag":"a"},"time":"t"})", kWhole, true, "stderr",
       "x"},
      {R"({"log":"x\n","stream":"stderr"} trailing)", kMalformed, true, "", ""},
      {R"({"log":"x\n)", kMalformed, true, "", ""},
      {R"({"log":"bad \x escape\n"})", kMalformed, true, "", ""},
      {R"({"stream":"stderr"})", kMalformed, true, "", ""},
      {R"({"log":"","stream":"stderr"})", kMalformed, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    DockerScratch scratch;
    const ContainerLine read = unwrapLine(c.line, scratch);
    ASSERT_EQ(read.kind, c.kind);
    if (read.kind == kMalformed) {
      EXPECT_NE(read.problem, nullptr);
      continue;
    }
    EXPECT_EQ(read.framed, c.framed);
    EXPECT_EQ(read.stream, c.stream);
    EXPECT_EQ(read.text, c.text);
  }
}

}  // namespace
}  // namespace telemetry::report
