/*
 * Checks how one log line is stripped of what a container runtime or an operator's tool wrapped
 * around it. A single table pairs raw lines with the kind, format, stream and text expected back,
 * and one loop feeds each row to unwrapLine with its own scratch. The kind is compared first,
 * since it decides what else is checked: a malformed line needs only a stated problem, while a
 * whole or partial one must match in the other three fields too.
 */
#include "tools/report/container_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace telemetry::log_report {
namespace {

using namespace std::string_view_literals;

TEST(ContainerLine, TakesOffTheFramingOfEachRuntime) {
  struct Case {
    std::string_view line;
    // Docker rows are whole when the log value ends in a line feed and partial when it doesn't:
    // "x\n" is whole with text "x", but "x\r" is partial and keeps its carriage return. In CRI
    // rows the tag decides, F for whole and P for partial.
    ContainerLine::Kind kind;
    ContainerLine::Format format;
    // Empty for plain rows, whose lines name no stream.
    std::string_view stream;
    // Spaces at the end belong to the text: "stdout P part one " gives "part one " with its last
    // space. "stderr F " is thus a whole line with empty text, while "stderr F" lacks the space
    // after the tag and is malformed.
    std::string_view text;
  };
  constexpr auto kWhole = ContainerLine::kWhole;
  constexpr auto kPart = ContainerLine::kPart;
  // Expected only where a line looks like CRI or Docker framing but breaks its form; text that
  // fits neither stays plain and whole, even when empty.
  constexpr auto kMalformed = ContainerLine::kMalformed;
  constexpr auto kPlain = ContainerLine::kPlain;
  constexpr auto kCri = ContainerLine::kCri;
  constexpr auto kDocker = ContainerLine::kDocker;
  const Case cases[] = {
      {"2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m", kWhole, kPlain, "",
       "2026/12/21 09:38:12 INFO Client iphash=1 version=1 model=m"},
      {"anything else", kWhole, kPlain, "", "anything else"},
      // What operators' tools put before the service's line.
      {"[pod/telemetry-7d9f/telemetry] 2026/12/21 09:38:12 INFO x", kWhole, kPlain, "",
       "2026/12/21 09:38:12 INFO x"},
      {"2026-12-21T09:38:12.123456789Z 2026/12/21 09:38:12 INFO x", kWhole, kPlain, "",
       "2026/12/21 09:38:12 INFO x"},
      {"[pod/t-1/telemetry] 2026-12-21T09:38:12.1Z 2026/12/21 09:38:12 INFO x", kWhole, kPlain, "",
       "2026/12/21 09:38:12 INFO x"},
      {"telemetry-1  | 2026/12/21 09:38:12 INFO x", kWhole, kPlain, "",
       "2026/12/21 09:38:12 INFO x"},
      {"Dec 21 09:38:12 host-1 telemetry[812]: 2026/12/21 09:38:12 INFO x", kWhole, kPlain, "",
       "2026/12/21 09:38:12 INFO x"},
      {"Dec  1 09:38:12 host telemetry[812]: 2026/12/01 09:38:12 INFO x", kWhole, kPlain, "",
       "2026/12/01 09:38:12 INFO x"},
      // The journal's short-iso and short-iso-precise forms.
      {"2026-12-21T09:38:12+0100 host-1 telemetry[812]: 2026/12/21 09:38:12 INFO x", kWhole, kPlain,
       "", "2026/12/21 09:38:12 INFO x"},
      {"2026-12-21T09:38:12.123456+01:00 host telemetry[812]: 2026/12/21 09:38:12 INFO x", kWhole,
       kPlain, "", "2026/12/21 09:38:12 INFO x"},
      // Look-alikes keep their text, and are then malformed log lines.
      {"Dez 21 09:38:12 host telemetry[812]: x", kWhole, kPlain, "",
       "Dez 21 09:38:12 host telemetry[812]: x"},
      {"a b | 2026/12/21 09:38:12 INFO x", kWhole, kPlain, "", "a b | 2026/12/21 09:38:12 INFO x"},
      {"[pod/x 2026/12/21", kWhole, kPlain, "", "[pod/x 2026/12/21"},
      {"", kWhole, kPlain, "", ""},
      {"2026-12-21T09:38:12.123456789Z stderr F 2026/12/21 09:38:12 INFO x", kWhole, kCri, "stderr",
       "2026/12/21 09:38:12 INFO x"},
      {"2026-12-21T09:38:12Z stdout P part one ", kPart, kCri, "stdout", "part one "},
      {"2026-12-21T09:38:12+01:00 stderr F ", kWhole, kCri, "stderr", ""},
      {"2026-12-21T09:38:12Z stdin F x", kMalformed, kCri, "", ""},
      {"2026-12-21T09:38:12Z stderr X x", kMalformed, kCri, "", ""},
      {"2026-12-21T09:38:12Z stderr F", kMalformed, kCri, "", ""},
      {"2026-12-21T09:38:12Z", kMalformed, kCri, "", ""},
      {R"({"log":"2026/12/21 09:38:12 INFO x\n","stream":"stderr","time":"2026-12-21T09:38:12Z"})",
       kWhole, kDocker, "stderr", "2026/12/21 09:38:12 INFO x"},
      {R"({"stream":"stdout","log":"a part","time":"t"})", kPart, kDocker, "stdout", "a part"},
      // Every JSON escape, a surrogate pair and the escapes Docker writes for <, > and &.
      {R"({"log":"q\" b\\ s\/ \b\f\n\r\t \u003cb\u003e \u0026 \ud83d\ude00 \u00e9\n","stream":"stderr"})",
       kWhole, kDocker, "stderr", "q\" b\\ s/ \b\f\n\r\t <b> & \xf0\x9f\x98\x80 \xc3\xa9"},
      // A carriage return before the final line feed is not the service's.
      {R"({"log":"x\r\n","stream":"stderr"})", kWhole, kDocker, "stderr", "x"},
      {R"({"log":"x\r","stream":"stderr"})", kPart, kDocker, "stderr", "x\r"},
      {R"({"log":"x\n","stream":"stderr","attrs":{"tag":"a"},"time":"t"})", kWhole, kDocker,
       "stderr", "x"},
      {R"({"log":"x\n","stream":"stderr"} trailing)", kMalformed, kDocker, "", ""},
      {R"({"log":"x\n)", kMalformed, kDocker, "", ""},
      {R"({"log":"bad \x escape\n"})", kMalformed, kDocker, "", ""},
      {R"({"stream":"stderr"})", kMalformed, kDocker, "", ""},
      {R"({"log":"","stream":"stderr"})", kMalformed, kDocker, "", ""},
  };
  for (const Case& c : cases) {
    // The rows share the same assertions, so the trace is what tells which input failed.
    SCOPED_TRACE(std::string(c.line));
    // Made anew for each row, so nothing unescaped for one line can carry over into the next.
    DockerScratch scratch;
    const ContainerLine read = unwrapLine(c.line, scratch);
    // Stops the whole test on a mismatch, as the checks below depend on the kind; rows after it
    // are then not run.
    ASSERT_EQ(read.kind, c.kind);
    // The format, stream and text columns of malformed rows are not compared.
    if (read.kind == kMalformed) {
      EXPECT_NE(read.problem, nullptr);
      continue;
    }
    EXPECT_EQ(read.format, c.format);
    EXPECT_EQ(read.stream, c.stream);
    EXPECT_EQ(read.text, c.text);
  }
}

}  // namespace
}  // namespace telemetry::log_report
