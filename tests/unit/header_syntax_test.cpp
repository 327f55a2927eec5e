#include "telemetry/http/header_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace telemetry::http {
namespace {

using namespace std::literals;
using Verdict = HeaderSyntax::Verdict;

// The verdict on `bytes` given a byte at a time, and how many bytes it took to reach it.
std::pair<Verdict, std::size_t> judgeByteByByte(std::string_view bytes) {
  HeaderSyntax syntax;
  for (std::size_t n = 1; n <= bytes.size(); ++n) {
    const Verdict verdict = syntax.judge(bytes.substr(0, n));
    if (verdict != Verdict::kSoundSoFar) return {verdict, n};
  }
  return {Verdict::kSoundSoFar, bytes.size()};
}

// Each case given whole and a byte at a time: the same verdict, reached at the same byte.
TEST(HeaderSyntax, JudgesEachByteAsItComes) {
  const struct {
    std::string_view name;
    std::string_view bytes;
    Verdict verdict;
    std::size_t decided_at;  // the bytes it took, for a verdict other than kSoundSoFar
  } kCases[] = {
      {"whole header", "GET /v1 HTTP/1.1\r\nHost: a\r\n\r\nnext", Verdict::kEnded, 29},
      {"no fields", "GET /v1 HTTP/1.0\r\n\r\n", Verdict::kEnded, 20},
      {"unfinished", "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Le", Verdict::kSoundSoFar, 0},
      {"empty lines first", "\r\n\r\nGET * HTTP/1.1\r\n\r\n", Verdict::kEnded, 22},
      {"later minor version", "GET /v1 HTTP/1.7\r\n\r\n", Verdict::kEnded, 20},
      {"value with tab, obs-text and blanks", "GET /v1 HTTP/1.1\r\nX: \ta \xff b \r\n\r\n",
       Verdict::kEnded, 32},
      {"empty value", "GET /v1 HTTP/1.1\r\nX:\r\n\r\n", Verdict::kEnded, 24},
      // Another protocol, or noise: refused at its first byte that cannot be.
      {"TLS ClientHello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", Verdict::kRefused, 1},
      {"SSH banner", "SSH-2.0-OpenSSH_9.2\r\n", Verdict::kRefused, 20},
      {"HTTP/0.9", "GET /v1\r\n", Verdict::kRefused, 8},
      {"control byte in the method", "G\x01T /v1 HTTP/1.1\r\n", Verdict::kRefused, 2},
      {"NUL first", "\x00GET"sv, Verdict::kRefused, 1},
      {"HTTP/2.0", "GET /v1 HTTP/2.0\r\n", Verdict::kRefused, 14},
      {"HTTP/1.x", "GET /v1 HTTP/1.x\r\n", Verdict::kRefused, 16},
      {"lower-case version", "GET /v1 http/1.1\r\n", Verdict::kRefused, 9},
      {"two blanks", "GET  /v1 HTTP/1.1\r\n", Verdict::kRefused, 5},
      {"no target", "GET \r\n", Verdict::kRefused, 5},
      {"text after the version", "GET /v1 HTTP/1.1 x\r\n", Verdict::kRefused, 17},
      {"bare LF ending the request line", "GET /v1 HTTP/1.1\n", Verdict::kRefused, 17},
      {"bare LF ending a field", "GET /v1 HTTP/1.1\r\nHost: a\nX: b\r\n", Verdict::kRefused, 26},
      {"bare CR in a value", "GET /v1 HTTP/1.1\r\nHost: a\rb\r\n", Verdict::kRefused, 27},
      {"bare LF before the request line", "\nGET /v1 HTTP/1.1\r\n", Verdict::kRefused, 1},
      {"CR then not LF at the end", "GET /v1 HTTP/1.1\r\n\rx", Verdict::kRefused, 20},
      {"folded line", "GET /v1 HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Verdict::kRefused, 25},
      {"blank before the first field", "GET /v1 HTTP/1.1\r\n Host: a\r\n", Verdict::kRefused, 19},
      {"blank before the colon", "GET /v1 HTTP/1.1\r\nHost : a\r\n", Verdict::kRefused, 23},
      {"no colon", "GET /v1 HTTP/1.1\r\nHost\r\n", Verdict::kRefused, 23},
      {"empty field name", "GET /v1 HTTP/1.1\r\n: a\r\n", Verdict::kRefused, 19},
      {"DEL in a value", "GET /v1 HTTP/1.1\r\nX: a\x7f\r\n", Verdict::kRefused, 23},
      {"DEL in the target", "GET /v\x7f HTTP/1.1\r\n", Verdict::kRefused, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HeaderSyntax whole;
    EXPECT_EQ(whole.judge(c.bytes), c.verdict);
    const auto [verdict, decided_at] = judgeByteByByte(c.bytes);
    EXPECT_EQ(verdict, c.verdict);
    if (c.verdict != Verdict::kSoundSoFar) {
      EXPECT_EQ(decided_at, c.decided_at);
      EXPECT_EQ(whole.end(), c.decided_at);
    }
  }
}

// Where the request line begins and where its minor version stands, past empty lines.
TEST(HeaderSyntax, FindsTheRequestLineAndItsMinorVersion) {
  HeaderSyntax syntax;
  ASSERT_EQ(syntax.judge("\r\n\r\nGET /v1 HTTP/1.3\r\n\r\n"), Verdict::kEnded);
  EXPECT_EQ(syntax.start(), 4u);
  EXPECT_EQ(syntax.minorDigit(), 4u + 15u);
  EXPECT_EQ(syntax.end(), 4u + 20u);
}

}  // namespace
}  // namespace telemetry::http
