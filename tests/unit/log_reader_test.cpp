/*
 * Checks that log lines can be read back exactly as the logger wrote them, and that anything else
 * is told apart or refused. Round-trip tests send values through the writing side, appendLogText
 * or renderRecord, and then through readLogText or readLogLine, expecting the same values and, for
 * texts, the number of bytes used. Table tests feed hand-written input to the readers and to
 * readTimePrefix, covering spellings and lines that the round trips cannot produce. The two halves
 * lean on one rule: a text has to be spelled just as the logger would spell it.
 */
#include "telemetry/log_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/log.hpp"
#include "tests/unit/support.hpp"

namespace telemetry {
namespace {

using namespace std::string_view_literals;
using testing_support::ExactBuffer;

// Values that take every branch of the text rule: bare, quoted for each reason, and every
// escape of the quoted form.
const std::vector<std::string_view> kTrickyValues = {
    ""sv,
    "1.4.2"sv,
    "two words"sv,
    " "sv,
    "a=b"sv,
    "="sv,
    R"(say "hi")"sv,
    "\""sv,
    R"(C:\dir)"sv,
    R"(C:\my dir)"sv,
    "\\\\"sv,
    "\\\""sv,
    "line1\nline2"sv,
    "\a\b\t\n\v\f\r"sv,
    "\x00"sv,
    "\x00\x01\x06\x0e\x1b\x1f"sv,
    "del\x7f"sv,
    "del \x7f"sv,
    "\xff"sv,
    "1\xff"
    "2"sv,
    "\x80\xbf\xc0\xc1\xf5\xfe"sv,
    "\xed\xa0\x80"sv,
    "euro\xe2\x82"sv,
    "\xf0\x9f\x98"sv,
    "\xef\xbf\xbd"sv,
    "x \xef\xbf\xbd y"sv,
    "a\xc2\xa0"
    "b"sv,
    "\xc2\x85"sv,
    "\xe2\x80\xa8"sv,
    "zero\xe2\x80\x8bwidth"sv,
    "\xee\x80\x80"sv,
    "\xcd\xb8"sv,
    "\xf3\xa0\x80\x81"sv,
    "\xf4\x8f\xbf\xbf"sv,
    "ok\xf0\x9f\x98\x80"sv,
    "\xf0\x9f\x98\x80 \xf0\x9f\x98\x80"sv,
    "Gr\xc3\xbc\xc3\x9f"
    "e"sv,
    "\xe6\x97\xa5\xe6\x9c\xac"sv,
    "cafe\xcc\x81"sv,
    "bad\xfe and \" \\ \x7f \xc2\xa0 \xf0\x9f\x98\x80"sv,
    "a long value that runs past a few words of eight bytes, with \"quotes\" inside"sv,
};

// Starts from an empty string because appendLogText adds to what is there. The size of the result
// is therefore the length the reader has to report.
std::string logText(std::string_view value) {
  std::string out;
  appendLogText(out, value);
  return out;
}

// Reads the text at the front of `input`, held in a buffer of exactly its size.
std::optional<std::pair<std::string, std::size_t>> readBack(std::string_view input) {
  const ExactBuffer buffer(input);
  std::string scratch;
  const std::optional<LogTextRead> read = readLogText(buffer.view(), scratch);
  if (!read) return std::nullopt;
  // The value is copied into a string of its own, so the result stays valid once the buffer and
  // scratch are gone.
  return std::pair{std::string(read->value), read->length};
}

TEST(LogReader, ReadsBackEveryTextTheLoggerWrites) {
  for (const std::string_view value : kTrickyValues) {
    SCOPED_TRACE(testing::PrintToString(std::string(value)));
    const std::string text = logText(value);
    // The length counts the written form, quotes and escapes included: `two words` has 9 bytes but
    // is written as 11, and the empty text as 2. A refused text compares unequal to the pair, so
    // it fails here without being dereferenced.
    EXPECT_EQ(readBack(text), std::pair(std::string(value), text.size()));
    // A separator after the text ends it, whatever follows.
    EXPECT_EQ(readBack(text + " model=x"), std::pair(std::string(value), text.size()));
  }
}

TEST(LogReader, ReadsBackEveryByteAndEveryPairOfBytes) {
  std::vector<std::string> values;
  // This picks the constructor taking a count and a character, so b = 0 gives a string of one zero
  // byte, not an empty one.
  for (int b = 0; b < 256; ++b) values.emplace_back(1, static_cast<char>(b));
  for (int first = 0; first < 256; ++first) {
    // Ten second bytes follow each first byte, which makes 2560 pairs beside the 256 single bytes.
    // 0x80 and 0xbf are the ends of the UTF-8 continuation range, so a lead byte such as 0xc3 is
    // completed by them and left invalid by 0xff.
    for (const char second : {'\0', ' ', 'a', '"', '\\', '\x7f', '\x80', '\xa0', '\xbf', '\xff'}) {
      values.push_back(std::string{static_cast<char>(first), second});
    }
  }
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    const std::string text = logText(value);
    EXPECT_EQ(readBack(text), std::pair(value, text.size()));
  }
}

TEST(LogReader, RefusesTextsTheLoggerWouldNotWrite) {
  // Many of these have a clear meaning and are refused for their spelling alone. Where a case
  // holds a space, as in `"\x07 "`, the space justifies the quotes, so that the escape is the only
  // thing wrong.
  const std::string_view cases[] = {
      ""sv,                 // an empty text is written ""
      R"("abc")"sv,         // needs no quotes
      R"("\x41")"sv,        // A stands as it is
      R"("a\u00e9")"sv,     // so does a printable character
      R"("\x07 ")"sv,       // 0x07 is written \a
      R"("\xc3\xa9 ")"sv,   // a valid sequence is not written byte by byte
      R"("\U00000085")"sv,  // below U+10000 it is \u
      R"("\u00A0")"sv,      // hexadecimal digits are lower case
      R"("\xFF")"sv,        //
      R"("\ud800")"sv,      // a surrogate is no character
      R"("\U00110000")"sv,  // nor is a code point past U+10FFFF
      R"("\q ")"sv,         // no such escape
      R"("\x4")"sv,         // cut short
      R"("\)"sv,            //
      R"("abc)"sv,          // no closing quote
      "\"a\tb\""sv,         // a raw control byte inside quotes
      "\"a\x7f b\""sv,      // a raw delete byte inside quotes
      "\"\xff\""sv,         // a raw invalid byte inside quotes
      "\xff"sv,             // ... or bare
      "a\xc2\xa0"
      "b"sv,             // a raw no-break space, bare
      "\xef\xbf\xbd"sv,  // U+FFFD bare
      "\xe2\x80\x8b"sv,  // a format character, bare
      "=x"sv,            // a bare text cannot start with what ends one
      " "sv,             //
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(readBack(text), std::nullopt);
  }
}

// What follows a bare text does not make the read fail; the reader reports where the text stops
// and leaves the rest to its caller. That is why `model=large v2` has to be refused by
// readLogLine.
TEST(LogReader, EndsABareTextAtTheFirstByteThatWouldForceQuoting) {
  // Lengths are in bytes: the five characters before the space in the sixth case take 7. A
  // backslash or delete byte does not end a bare text, so the fifth case runs to 4.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"abc def", 3},
      {"abc=def", 3},
      {"abc\"def", 3},
      {"abc\tdef", 3},
      {"a\\b\x7f c", 4},
      {"Gr\xc3\xbc\xc3\x9f"
       "e x",
       7},
      {"0123456789abcdef x", 16},
  };
  for (const auto& [input, length] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    EXPECT_EQ(readBack(input), std::pair(std::string(input.substr(0, length)), length));
  }
}

TEST(LogReader, ReadsTimePrefixes) {
  struct Case {
    std::string_view line;
    std::optional<std::size_t> length;
    LogTime time;
  };
  // The length includes the space after the seconds, giving 20 for a four-digit year and 21 for
  // 12015; without that space the prefix is refused. A year needs at least four digits, second 60
  // is accepted, and 2100 is no leap year, being divisible by 100 but not by 400.
  const Case cases[] = {
      {"2026/12/21 09:38:12 INFO x", 20, {2026, 12, 21, 9, 38, 12}},
      {"0999/01/01 00:00:00 ", 20, {999, 1, 1, 0, 0, 0}},
      {"12015/05/01 11:33:20 x", 21, {12015, 5, 1, 11, 33, 20}},
      {"2024/02/29 23:59:60 x", 20, {2024, 2, 29, 23, 59, 60}},
      {"2025/02/29 12:00:00 x", std::nullopt, {}},
      {"2100/02/29 12:00:00 x", std::nullopt, {}},
      {"2026/04/31 12:00:00 x", std::nullopt, {}},
      {"2026/13/01 12:00:00 x", std::nullopt, {}},
      {"2026/00/01 12:00:00 x", std::nullopt, {}},
      {"2026/12/00 12:00:00 x", std::nullopt, {}},
      {"2026/12/21 24:00:00 x", std::nullopt, {}},
      {"2026/12/21 09:60:00 x", std::nullopt, {}},
      {"2026/12/21 09:38:12", std::nullopt, {}},
      {"2026/12/21T09:38:12 x", std::nullopt, {}},
      {"2026-12-21 09:38:12 x", std::nullopt, {}},
      {"026/12/21 09:38:12 x", std::nullopt, {}},
      {"2026/1/21 09:38:12 x", std::nullopt, {}},
      {"99999999999/12/21 09:38:12 x", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const ExactBuffer buffer(c.line);
    LogTime time;
    const std::optional<std::size_t> length = readTimePrefix(buffer.view(), time);
    EXPECT_EQ(length, c.length);
    // Fields are compared only when a prefix was both expected and found; a mismatch between the
    // two has already been reported above.
    if (length && c.length) {
      EXPECT_EQ(std::tuple(time.year, time.month, time.day, time.hour, time.minute, time.second),
                std::tuple(c.time.year, c.time.month, c.time.day, c.time.hour, c.time.minute,
                           c.time.second));
    }
  }
}

TEST(LogReader, ReadsClientRecordsAndTellsOtherLinesFromMalformedOnes) {
  struct Case {
    std::string_view line;
    LogLineRead::Kind kind;
    // The defaults let rows of the other kinds leave the fields out, as they are compared for
    // client records only.
    std::uint32_t iphash = 0;
    std::string_view version = {};
    std::string_view model = {};
  };
  constexpr auto kClient = LogLineRead::kClient;
  constexpr auto kOther = LogLineRead::kOther;
  constexpr auto kMalformed = LogLineRead::kMalformed;
  // A line with a valid time prefix is kOther unless its message is `INFO Client`; from there on,
  // any departure from the logger's form is kMalformed. The fields come in one order with single
  // spaces and nothing after the model, not even a space or carriage return. An iphash fits 32
  // bits, so 4294967295 passes and 4294967296 does not, nor does 01 with its leading zero.
  const Case cases[] = {
      {"2025/01/15 09:31:12 INFO Client iphash=2389468542 version=1.2.0 model=base", kClient,
       2389468542, "1.2.0", "base"},
      {R"(2025/01/15 09:31:40 INFO Client iphash=0 version="" model="")", kClient, 0, "", ""},
      {R"(2025/01/15 09:31:40 INFO Client iphash=4294967295 version="v 2" model="a\"b\\c")",
       kClient, 4294967295, "v 2", "a\"b\\c"},
      {"2025/01/15 09:30:05 ERROR Error reading version.txt error=\"open version.txt: no such "
       "file or directory\"",
       kOther},
      {"2025/01/15 09:30:05 INFO Starting server at http://localhost:9999", kOther},
      {"2025/01/15 09:32:00 http: Accept error: accept tcp [::]:9999: accept4: too many open "
       "files; retrying in 5ms",
       kOther},
      {"2025/01/15 09:32:00 INFO Clientele x=1", kOther},
      {"2025/01/15 09:32:00 ", kOther},
      {"INFO Client iphash=1 version=1 model=m", kMalformed},
      {"", kMalformed},
      {"2025/01/15 09:31:12 INFO Client ", kMalformed},
      {"2025/01/15 09:31:12 INFO Client version=1 model=m", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=4294967296 version=1 model=m", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=01 version=1 model=m", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=-1 version=1 model=m", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1  version=1 model=m", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 model=m version=1", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 version=1", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 version=1 model=m ", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 version=1 model=m x=y", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 version=1 model=large v2", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 version=1 model=\"m", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 version=\"1\" model=m", kMalformed},
      {"2025/01/15 09:31:12 INFO Client iphash=1 version=1 model=m\r", kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    const ExactBuffer buffer(c.line);
    // A fresh scratch for each line keeps the rows independent; reuse across lines is left to the
    // next test.
    LineScratch scratch;
    const LogLineRead read = readLogLine(buffer.view(), scratch);
    EXPECT_EQ(read.kind, c.kind);
    if (read.kind == kMalformed) {
      EXPECT_NE(read.problem, nullptr);
    }
    if (c.kind == kClient && read.kind == kClient) {
      EXPECT_EQ(read.client.iphash, c.iphash);
      EXPECT_EQ(read.client.version, c.version);
      EXPECT_EQ(read.client.model, c.model);
    }
  }
}

// The record as the logger renders it reads back to its fields, also when the scratch and the
// time prefix carry over from a line before.
TEST(LogReader, ReadsBackEveryClientRecordTheLoggerWrites) {
  LineScratch scratch;
  std::uint32_t iphash = 1;
  for (const std::string_view version : kTrickyValues) {
    // The last model is the version itself, so both fields of one record need the same treatment,
    // escapes included.
    for (const std::string_view model : {"base"sv, ""sv, "large v2"sv, "\xff\n"sv, version}) {
      SCOPED_TRACE(testing::PrintToString(std::string(version) + " / " + std::string(model)));
      // Unsigned arithmetic wraps modulo 2^32, which spreads the values over the whole range.
      // Multiplier and addend are both odd, so parity flips at each step: 1 gives 2654435768,
      // which is even, and the next value is odd. The choice of date below relies on this.
      iphash = iphash * 2654435761u + 7;
      const Attr attrs[] = {
          {"iphash", std::uint64_t{iphash}}, {"version", version}, {"model", model}};
      // The prefix goes in first because renderRecord appends to the line. Dates alternate from
      // record to record, and no line feed is added, as readLogLine takes the line without one.
      std::string line = iphash % 2 == 0 ? "2026/12/21 09:38:12 " : "2026/12/22 10:00:00 ";
      renderRecord(line, kInfo, "Client", attrs);
      const ExactBuffer buffer(line);
      const LogLineRead read = readLogLine(buffer.view(), scratch);
      // Stops the test at the first record not read as a client, since its fields would mean
      // nothing and later records share the scratch.
      ASSERT_EQ(read.kind, LogLineRead::kClient) << read.problem;
      EXPECT_EQ(read.client.iphash, iphash);
      EXPECT_EQ(read.client.version, version);
      EXPECT_EQ(read.client.model, model);
      // Neighbouring records differ in their day, so a time left over from the line before would
      // fail here.
      EXPECT_EQ(read.time.day, iphash % 2 == 0 ? 21 : 22);
    }
  }
}

}  // namespace
}  // namespace telemetry
