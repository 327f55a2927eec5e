/*
 * Checks the JSON writer against fixed expected bytes and against a slow reference that handles
 * one byte or sequence at a time. The table test pins down each escaping rule, while the sweep and
 * random tests pass one text through both writtenByWriter and writtenOneByOne and require equal
 * results. The reference rests on utf8::decode, whereas the table's expectations are spelled out
 * by hand. The remaining tests write whole responses and check the framing, separators and final
 * newline around the strings.
 */
#include "telemetry/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/report_types.hpp"
#include "telemetry/utf8.hpp"
#include "tests/unit/support.hpp"

namespace telemetry {
namespace {

using testing_support::ExactBuffer;

using namespace std::literals;

// The views own nothing, so the strings built at the top of the test must outlive the table that
// points to them.
struct StringCase {
  std::string_view name;
  std::string_view text;
  std::string_view written;  // without the enclosing quotation marks
};

const std::string kLongRun(40, 'a');

TEST(JsonWriter, EscapesStringsByteForByte) {
  const std::string long_run_around_quote = kLongRun + "\"" + kLongRun;
  const std::string long_run_around_quote_written = kLongRun + "\\\"" + kLongRun;
  // Runs of \u00xx escapes past the 64 that are written at once, and of U+FFFD.
  std::string less_than_signs(130, '<');
  // At 64 escapes per write, 130 signs make two full batches and a remainder of two, giving 780
  // bytes of output.
  std::string less_than_signs_written;
  for (int i = 0; i < 130; ++i) less_than_signs_written += "\\u003c";
  // Other escapes follow the run directly, so a writer that carried the less-than escape over to
  // them would fail.
  less_than_signs.append("\x01&a>");
  less_than_signs_written.append("\\u0001\\u0026a\\u003e");
  std::string replacements;
  for (int i = 0; i < 100; ++i) replacements += "\xef\xbf\xbd";
  // EF BF lacks the last byte of U+FFFD. The 100 whole characters are copied as 300 raw bytes,
  // while the two leftover bytes become one escape each.
  const std::string replacements_cut = replacements + "\xef\xbf";
  const std::string replacements_cut_written = replacements + "\\ufffd\\ufffd";
  const StringCase cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "Version outdated", "Version outdated"},
      {"quotation mark", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"backspace", "\b", "\\b"},
      {"form feed", "\f", "\\f"},
      {"line feed", "\n", "\\n"},
      {"carriage return", "1.1\r", "1.1\\r"},
      {"tab", "\t", "\\t"},
      {"NUL", "\x00"sv, "\\u0000"},
      {"NUL between letters",
       "a\x00"
       "b"sv,
       "a\\u0000b"},
      {"0x01", "\x01", "\\u0001"},
      {"0x07", "\x07", "\\u0007"},
      {"vertical tab", "\x0b", "\\u000b"},
      {"0x0E", "\x0e", "\\u000e"},
      {"escape", "\x1b", "\\u001b"},
      {"0x1F", "\x1f", "\\u001f"},
      {"less-than, greater-than", "1.0<2>1", "1.0\\u003c2\\u003e1"},
      {"ampersand", "R&D", "R\\u0026D"},
      {"U+2028",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"U+2029", "\xe2\x80\xa9", "\\u2029"},
      {"U+2027 unchanged", "\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"U+202A unchanged", "\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"e acute unchanged", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"U+FFFD unchanged", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"four-byte sequence unchanged", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"0x7F unchanged", "\x7f", "\x7f"},
      {"space and solidus unchanged", "a /b/ ", "a /b/ "},
      {"percent signs unchanged", "1.0%s %d %%", "1.0%s %d %%"},
      {"lone FF", "1.\xff", "1.\\ufffd"},
      {"stray continuation byte",
       "a\x80"
       "b",
       "a\\ufffdb"},
      {"overlong C0 AF", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"C1 BF", "\xc1\xbf", "\\ufffd\\ufffd"},
      {"F5", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate ED A0 80", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"cut short at end", "x\xe2\x82", "x\\ufffd\\ufffd"},
      {"cut short U+2028 at end", "\xe2\x80", "\\ufffd\\ufffd"},
      {"cut short four-byte at end", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"cut short before ASCII",
       "\xe2\x82"
       "A",
       "\\ufffd\\ufffdA"},
      {"invalid then valid", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"escapes back to back", "<\"\n\x01\xff>", "\\u003c\\\"\\n\\u0001\\ufffd\\u003e"},
      {"long plain run around a quotation mark", long_run_around_quote,
       long_run_around_quote_written},
      {"a long run of escapes of one kind", less_than_signs, less_than_signs_written},
      {"a long run of U+FFFD, then one cut short", replacements_cut, replacements_cut_written},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A literal has a NUL after its last byte, which could hide a read past the end in the
    // cut-short cases, so the writer gets a view from this buffer instead.
    const ExactBuffer input(c.text);
    // Text already in the output must survive, since the writer appends.
    std::string out = "prefix";
    appendJsonString(out, input.view());
    EXPECT_EQ(out, "prefix\"" + std::string(c.written) + "\"");
  }
}

// The escape of an ASCII byte that is not copied as is.
std::string asciiEscapeOneByOne(char c) {
  // Seven bytes have a two-character escape; the others take the numeric form below.
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  // The escape takes six characters and a terminating NUL, so eight bytes are enough while c is
  // ASCII. A negative char would convert to a huge unsigned value and be cut off.
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
  return escape;
}

// The string rule applied one byte or sequence at a time, as the header states it: what the
// writer's word-at-a-time and run-at-a-time paths must give, byte for byte.
std::string writtenOneByOne(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text);
    const char32_t c = decoded.code_point;
    // The range test must come before the cast to char: U+203C would be narrowed to 0x3c and
    // mistaken for '<'. The range includes 0x7F, which is copied.
    const bool plain_ascii = c >= 0x20 && c < 0x80 &&
                             std::string_view("\"\\<>&").find(char(c)) == std::string_view::npos;
    // Validity decides here, not the code point, because a well-formed U+FFFD in the input is
    // copied as its three bytes.
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      // These two must be picked out before the next branch, which copies everything from 0x80 up.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c >= 0x80 || plain_ascii) {
      out.append(text.substr(0, decoded.length));
    } else {
      // Only control characters and the five listed characters get here, so the cast loses
      // nothing.
      out += asciiEscapeOneByOne(char(c));
    }
    text.remove_prefix(decoded.length);
  }
  return out + "\"";
}

// Starts from an empty output, so the result compares directly with that of writtenOneByOne.
std::string writtenByWriter(std::string_view text) {
  const ExactBuffer input(text);
  std::string out;
  appendJsonString(out, input.view());
  return out;
}

// A count of zero gives an empty string, which the sweep uses to put the stop right after the
// prefix.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text.append(unit);
  return text;
}

// Runs of plain ASCII and of U+FFFD of every length up to past where the writer passes over
// them many bytes at a time, ending at each offset within a word or block, then each kind of
// byte that stops a run: escapes, sequences copied or escaped, and sequences cut short.
TEST(JsonWriter, MatchesOneByteAtATimeWhereRunsEnd) {
  // These shift the start of the run by zero, one or two input bytes. The line feed takes one byte
  // of input but two of output, so the two sides move apart.
  const std::string_view prefixes[] = {"", "x", "\xc3\xa9", "\n"};
  const std::string_view units[] = {"a", "\xef\xbf\xbd"};
  // EF BF BE shares its first two bytes with U+FFFD, so a run check that looked only at those
  // would wrongly take it in.
  const std::string_view stops[] = {"\"",
                                    "\\",
                                    "<",
                                    ">",
                                    "&",
                                    "\x01",
                                    "\x1f",
                                    "\x7f",
                                    " ",
                                    "\xc3\xa9",
                                    "\xe2\x82\xac",
                                    "\xf0\x9f\x98\x80",
                                    "\xe2\x80\xa8",
                                    "\xe2\x80\xa9",
                                    "\xef\xbf\xbd",
                                    "\xff",
                                    "\xef\xbf",
                                    "\xef",
                                    "\xe2\x82",
                                    "\xef\xbf\xbe",
                                    "\xed\xa0\x80",
                                    "\xc0\xaf",
                                    "\x80"};
  // The byte BD completes a stop of EF BF into U+FFFD, making the run one longer, but after a stop
  // such as a quotation mark it is a stray continuation byte.
  const std::string_view suffixes[] = {"", "b", "\xbd"};
  for (const std::string_view prefix : prefixes) {
    for (const std::string_view unit : units) {
      for (std::size_t count = 0; count <= 40; ++count) {
        for (const std::string_view stop : stops) {
          for (const std::string_view suffix : suffixes) {
            const std::string text = std::string(prefix) + repeated(unit, count) +
                                     std::string(stop) + std::string(suffix);
            // ASSERT ends the test at the first mismatch, as one fault could otherwise be reported
            // for thousands of the 22,632 combinations. Lengths are printed for the prefix, unit
            // and stop because their bytes may be unprintable.
            ASSERT_EQ(writtenByWriter(text), writtenOneByOne(text))
                << "prefix " << prefix.size() << " bytes, " << count << " runs of " << unit.size()
                << "-byte unit, stop " << stop.size() << " bytes, suffix " << suffix;
          }
        }
      }
    }
  }
}

// Random texts of the pieces that each path of the writer takes, in runs long and short, some
// long enough that the written string passes through its buffer many times over.
TEST(JsonWriter, MatchesOneByteAtATimeOnRandomTexts) {
  const std::string_view pieces[] = {"a",
                                     "Version 1.2.3 ",
                                     "\"",
                                     "\\",
                                     "<",
                                     ">",
                                     "&",
                                     "\n",
                                     "\t",
                                     "\x00"sv,
                                     "\x1b",
                                     "\x7f",
                                     "\xc3\xa9",
                                     "\xe2\x82\xac",
                                     "\xf0\x9f\x98\x80",
                                     "\xef\xbf\xbd",
                                     "\xe2\x80\xa8",
                                     "\xe2\x80\xa9",
                                     "\xff",
                                     "\x80",
                                     "\xef\xbf",
                                     "\xe2\x82",
                                     "\xf4\x90\x80\x80",
                                     "\xed\xa0\x80"};
  // The fixed seed repeats the same texts on each run with a given standard library, so a round
  // number is enough to find a failure again. The distributions may give other values under
  // another library.
  std::mt19937 random(20261225);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> piece_of(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> short_run(1, 12);
  std::uniform_int_distribution<std::size_t> long_run(1, 600);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    // The product ranges from 1 to 144 and leans towards small values, so short texts are common
    // but long ones still occur.
    const std::size_t runs = short_run(random) * short_run(random);
    for (std::size_t i = 0; i < runs; ++i) {
      // About one run in ten is long, up to 600 pieces.
      const std::size_t count = percent(random) < 10 ? long_run(random) : short_run(random);
      text.append(repeated(pieces[piece_of(random)], count));
    }
    ASSERT_EQ(writtenByWriter(text), writtenOneByOne(text)) << "round " << round;
  }
}

// The versions go into the message unescaped; escaping is left to appendJson.
Message outdated(std::string_view reported, std::string_view latest) {
  std::string msg =
      "Your version is outdated. Please update your docker containers. Your version: ";
  msg.append(reported).append(", latest version: ").append(latest);
  return {"Version outdated", msg};
}

TEST(JsonWriter, WritesEmptyProblemsList) {
  std::string out;
  appendJson(out, telemetryResponse{});
  EXPECT_EQ(out, "{\"problems\":[]}\n");
  // Fifteen characters of JSON and the newline.
  EXPECT_EQ(out.size(), 16u);
}

TEST(JsonWriter, WritesOutdatedEntry) {
  std::string out;
  appendJson(out, telemetryResponse{{outdated("1.0", "1.1")}});
  EXPECT_EQ(out,
            R"({"problems":[{"title":"Version outdated","msg":"Your version is outdated. )"
            R"(Please update your docker containers. Your version: 1.0, latest version: 1.1"}]})"
            "\n");
  EXPECT_EQ(out.size(), 155u);
}

// Here written holds only what follows the opening text shared by the cases.
struct ResponseCase {
  std::string_view name;
  telemetryResponse response;
  std::string_view written;
};

TEST(JsonWriter, WritesResponses) {
  // Ends inside the msg string, just before the reported version, so each expected tail starts
  // with that version.
  constexpr std::string_view kPrefix =
      R"({"problems":[{"title":"Version outdated","msg":"Your version is outdated. )"
      R"(Please update your docker containers. Your version: )";
  // Backslashes in the raw literals are output bytes as they stand. The final newline needs an
  // ordinary literal, since a raw \n would be two characters. An empty version leaves its label in
  // place.
  const ResponseCase cases[] = {
      {"escapes in both versions",
       {{outdated("1.0<2>1 \"\\", "1.1\r\xff")}},
       R"(1.0\u003c2\u003e1 \"\\, latest version: 1.1\r\ufffd"}]})"
       "\n"},
      {"empty latest version",
       {{outdated("1.1", "")}},
       R"(1.1, latest version: "}]})"
       "\n"},
      {"empty reported version",
       {{outdated("", "1.1")}},
       R"(, latest version: 1.1"}]})"
       "\n"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    appendJson(out, c.response);
    EXPECT_EQ(out, "kept" + std::string(kPrefix) + std::string(c.written));
  }
}

TEST(JsonWriter, EscapesTitleAndSeparatesEntries) {
  std::string out;
  // Two entries show that the comma goes between them and not after the last, and that an empty
  // title is still written as a member.
  appendJson(out, telemetryResponse{{{"a<b", "1"}, {"", "\t"}}});
  EXPECT_EQ(out, R"({"problems":[{"title":"a\u003cb","msg":"1"},{"title":"","msg":"\t"}]})"
                 "\n");
}

}  // namespace
}  // namespace telemetry
