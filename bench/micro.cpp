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
#include "telemetry/report_types.hpp"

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

// The bodies of about 1 MiB that cost the reader, the reply writer or the log the most, each
// as the version, a member that is not taken, or the whole body.
std::string stringBody(std::string_view member, std::string_view unit) {
  return repeated(R"({")" + std::string(member) + R"(":")", unit, "", R"("})", kMiB);
}

std::string listBody(std::string_view unit) {
  return repeated(R"({"version":"1.0","d":[)", unit, ",", "]}", kMiB);
}

std::string manyMembersBody() {
  std::string body = R"({"version":"1.0")";
  for (int i = 0; body.size() < kMiB - 32; ++i) {
    body.append(R"(,"m)").append(std::to_string(i)).append(R"(":)").append(std::to_string(i));
  }
  return body + "}";
}

enum BodyShape : int {
  kWhitespace,
  kDeepNesting,
  kNestedArrays,
  kNumbers,
  kManyMembers,
  kLongString,
  kEscapes,
  kLessThanSigns,
  kInvalidBytes,
  kMixedInvalidUtf8,
  kValidUtf8,
};

std::string shapeName(int shape) {
  constexpr std::string_view kNames[] = {
      "whitespace",   "deep nesting",        "nested arrays", "numbers",
      "many members", "long string",         "escapes",       "less-than signs",
      "0xFF",         "mixed invalid UTF-8", "valid UTF-8"};
  return std::string(kNames[shape]);
}

std::string shapeBody(int shape) {
  switch (shape) {
    case kWhitespace:
      return R"({"version":"1.0")" + std::string(kMiB - 17, ' ') + "}";
    case kDeepNesting:
      return listBody(std::string(9990, '[') + "1" + std::string(9990, ']'));
    case kNestedArrays:
      return listBody("[[[[[[[[1,2]]]]]]]]");
    case kNumbers:
      return listBody("-12345.678e+9");
    case kManyMembers:
      return manyMembersBody();
    case kLongString:
      return stringBody("version", "a");
    case kEscapes:
      return stringBody("version", R"(ab\ncd\u00e9ef\"gh\\)");
    case kLessThanSigns:
      return stringBody("version", "<");
    case kInvalidBytes:
      return stringBody("version", "\xff");
    case kMixedInvalidUtf8:
      return stringBody("version",
                        "ab\xff"
                        "c\xc3\xa9\xe2\x82\xed\xa0\x80");
    default:
      return stringBody("version", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ");
  }
}

void eachShape(benchmark::internal::Benchmark* b) {
  for (int shape = kWhitespace; shape <= kValidUtf8; ++shape) b->Arg(shape);
}

// The version and model that a body of the shape reads as.
telemetryReqBody readShape(int shape) {
  telemetryReqBody report;
  const StringMember members[] = {{"version", &report.Version}, {"model", &report.Model}};
  readStringMembers(shapeBody(shape), members);
  return report;
}

// Reads `body` for the two report members as the report route does, feeding the reader each
// piece of the body as it arrives: here in pieces of `piece` bytes, or the whole body at once.
void readReport(benchmark::State& state, const std::string& body, std::size_t piece) {
  std::string reported_version;
  std::string model;
  const StringMember members[] = {{"version", &reported_version}, {"model", &model}};
  for (auto _ : state) {
    MemberReader reader(members);
    for (std::size_t at = 0; at < body.size(); at += piece) {
      reader.feed(std::string_view(body).substr(at, piece));
    }
    if (!reader.finish()) {
      state.SkipWithError("the body is not well-formed");
      return;
    }
    benchmark::DoNotOptimize(reported_version.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}

constexpr std::size_t kPiece = 16 * 1024;

void BM_ReadTypicalReport(benchmark::State& state) {
  const std::string body = R"({"version":"1.4.2","model":"large v2"})";
  readReport(state, body, body.size());
}
BENCHMARK(BM_ReadTypicalReport);

void BM_ReadShape(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(shapeName(shape));
  const std::string body = shapeBody(shape);
  readReport(state, body, body.size());
}
BENCHMARK(BM_ReadShape)->Apply(eachShape);

void BM_ReadShapeInPieces(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(shapeName(shape));
  readReport(state, shapeBody(shape), kPiece);
}
BENCHMARK(BM_ReadShapeInPieces)->Apply(eachShape);

// The reply to a report whose version a body of the shape gave, against another latest one.
void BM_WriteReplyForShape(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(shapeName(shape));
  const telemetryReqBody report = readShape(shape);
  const telemetryResponse response{
      {Message{"Version outdated", "Your version: " + report.Version}}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendJson(out, response);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(report.Version.size()));
}
BENCHMARK(BM_WriteReplyForShape)->Apply(eachShape);

// The Client record of a report whose version a body of the shape gave.
void BM_RenderClientLineForShape(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(shapeName(shape));
  const telemetryReqBody report = readShape(shape);
  const Attr attrs[] = {{"iphash", std::uint64_t{3081031955u}},
                        {"version", std::string_view(report.Version)},
                        {"model", std::string_view(report.Model)}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    renderRecord(out, kInfo, "Client", attrs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(report.Version.size()));
}
BENCHMARK(BM_RenderClientLineForShape)->Apply(eachShape);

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
