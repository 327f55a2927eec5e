// Microbenchmarks of the per-request work: reading a report, writing a reply, rendering the
// Client record and cleaning the request path.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/http/clean_path.hpp"
#include "telemetry/json_reader.hpp"
#include "telemetry/json_writer.hpp"
#include "telemetry/log.hpp"
#include "telemetry/records.hpp"

namespace telemetry {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// `prefix`, then `unit` repeated until the text holds about `size` bytes, then `suffix`;
// `separator` goes between units.
std::string repeated(std::string_view prefix, std::string_view unit, std::string_view separator,
                     std::string_view suffix, std::size_t size) {
  std::string text(prefix);
  while (text.size() + unit.size() + suffix.size() < size) {
    if (text.size() > prefix.size()) text.append(separator);
    text.append(unit);
  }
  text.append(suffix);
  return text;
}

// Reads `body` for the two report members as the report route does.
void readReport(benchmark::State& state, const std::string& body) {
  std::string reported_version;
  std::string model;
  const StringMember members[] = {{"version", &reported_version}, {"model", &model}};
  if (!readStringMembers(body, members)) {
    state.SkipWithError("the body is not well-formed");
    return;
  }
  for (auto _ : state) {
    const bool well_formed = readStringMembers(body, members);
    benchmark::DoNotOptimize(well_formed);
    benchmark::DoNotOptimize(reported_version.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}

// Reads `body` as the report route does when it feeds the reader each piece of the body as it
// arrives, here in pieces of 16 KiB.
void readReportInPieces(benchmark::State& state, const std::string& body) {
  constexpr std::size_t kPiece = 16 * 1024;
  std::string reported_version;
  std::string model;
  const StringMember members[] = {{"version", &reported_version}, {"model", &model}};
  for (auto _ : state) {
    ReportReader reader(members);
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      reader.feed(std::string_view(body).substr(at, kPiece));
    }
    if (!reader.finish()) {
      state.SkipWithError("the body is not well-formed");
      return;
    }
    benchmark::DoNotOptimize(reported_version.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}

void BM_ReadTypicalReport(benchmark::State& state) {
  readReport(state, R"({"version":"1.4.2","model":"large v2"})");
}
BENCHMARK(BM_ReadTypicalReport);

// 1 MiB of arrays nested eight deep in a member that is not taken: the well-formedness scan.
std::string nestedArraysBody() {
  return repeated(R"({"version":"1.0","d":[)", "[[[[[[[[1,2]]]]]]]]", ",", "]}", kMiB);
}

// 1 MiB of arrays nested a thousand deep, the same way.
std::string deepArraysBody() {
  const std::string deep = std::string(1000, '[') + "1" + std::string(1000, ']');
  return repeated(R"({"version":"1.0","d":[)", deep, ",", "]}", kMiB);
}

// The version as one 1 MiB string with an escape every few bytes: scan and unescaping.
std::string escapedStringBody() {
  return repeated(R"({"model":"m","version":")", R"(ab\ncd\u00e9ef\"gh\\)", "", R"("})", kMiB);
}

void BM_ReadNestedArrays(benchmark::State& state) { readReport(state, nestedArraysBody()); }
BENCHMARK(BM_ReadNestedArrays);

void BM_ReadDeepArrays(benchmark::State& state) { readReport(state, deepArraysBody()); }
BENCHMARK(BM_ReadDeepArrays);

void BM_ReadEscapedString(benchmark::State& state) { readReport(state, escapedStringBody()); }
BENCHMARK(BM_ReadEscapedString);

void BM_ReadNestedArraysInPieces(benchmark::State& state) {
  readReportInPieces(state, nestedArraysBody());
}
BENCHMARK(BM_ReadNestedArraysInPieces);

void BM_ReadDeepArraysInPieces(benchmark::State& state) {
  readReportInPieces(state, deepArraysBody());
}
BENCHMARK(BM_ReadDeepArraysInPieces);

void BM_ReadEscapedStringInPieces(benchmark::State& state) {
  readReportInPieces(state, escapedStringBody());
}
BENCHMARK(BM_ReadEscapedStringInPieces);

void BM_WriteOutdatedReply(benchmark::State& state) {
  const telemetryResponse response{{Message{
      "Version outdated",
      "Your version is outdated. Please update your docker containers. Your version: 1.3.0, "
      "latest version: 1.4.2"}}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendJson(out, response);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}
BENCHMARK(BM_WriteOutdatedReply);

// 1 KiB of text with every kind of byte the string rule treats apart: plain ASCII, quotes and
// backslashes, control bytes, HTML-significant bytes, two- to four-byte UTF-8, U+2028 and an
// invalid byte.
void BM_WriteMixedString(benchmark::State& state) {
  constexpr std::string_view kUnit =
      "plain words, \"quoted\" C:\\dir\ttab\nline <b>&amp;</b> "
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xff ";
  const std::string text = repeated("", kUnit, "", "", 1024);
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_WriteMixedString);

// The Client record of one report; the model of the second case needs quoting.
void BM_RenderClientLine(benchmark::State& state) {
  const std::string_view model = state.range(0) == 0 ? "base" : "large v2";
  state.SetLabel(std::string("model=") + std::string(model));
  const Attr attrs[] = {{"iphash", std::uint64_t{3081031955u}},
                        {"version", std::string_view("1.4.2")},
                        {"model", model}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    renderRecord(out, kInfo, "Client", attrs);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderClientLine)->Arg(0)->Arg(1);

void BM_CleanPath(benchmark::State& state, std::string_view path) {
  for (auto _ : state) {
    std::string clean = http::cleanPath(path);
    benchmark::DoNotOptimize(clean.data());
  }
}
BENCHMARK_CAPTURE(BM_CleanPath, clean, std::string_view("/v1"));
BENCHMARK_CAPTURE(BM_CleanPath, unclean, std::string_view("//a/./b/../v1/"));

}  // namespace
}  // namespace telemetry
