/*
 * Checks the JSON reader that takes named string members out of a report body, in one go through
 * readStringMembers and piece by piece through MemberReader. Tables of bodies state the verdict
 * and the text expected, and readReport runs each through an exactly sized buffer. The same tables
 * are then gathered, cut at many places and read again, where the result must equal that of the
 * whole body. Throughout, the fields start as "old", so a test can tell a field left alone from
 * one set to empty text. Further tests bound the nesting depth and the memory held while a value
 * is still arriving.
 */
#include "telemetry/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/support.hpp"

namespace telemetry {
namespace {

using testing_support::ExactBuffer;

using namespace std::string_literals;
using namespace std::string_view_literals;

// What a report body yields for the two fields of a report, both holding `initial` before.
struct Reading {
  // The reader's own verdict on the syntax. It is true for a sound body that is no object, such as
  // null, although nothing is taken from it.
  bool well_formed;
  std::string version;
  std::string model;

  // Compares verdict and both texts, so a reading in pieces that gets the verdict right but a
  // field wrong still counts as different.
  bool operator==(const Reading&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Reading.
// The texts are escaped because they may hold NUL or control bytes.
void PrintTo(const Reading& reading, std::ostream* os) {
  *os << (reading.well_formed ? "well-formed" : "not well-formed") << ", version "
      << testing::PrintToString(reading.version) << ", model "
      << testing::PrintToString(reading.model);
}

// The members point at the strings inside the result, so the reader writes straight into what is
// returned. Both fields start as the given initial text, and one that the body does not set comes
// back unchanged.
Reading readReport(std::string_view body, const std::string& initial = "old") {
  const ExactBuffer buffer(body);
  Reading reading{false, initial, initial};
  const StringMember members[] = {{"version", &reading.version}, {"model", &reading.model}};
  reading.well_formed = readStringMembers(buffer.view(), members);
  return reading;
}

// Reads `body` fed to a MemberReader in the pieces that `cuts`, ascending offsets into it, make;
// each piece is held in a buffer of exactly its size, so that a read past its end shows.
Reading readReportInPieces(std::string_view body, const std::vector<std::size_t>& cuts) {
  // Starts from the same "old" values as readReport does by default; otherwise the two results
  // could not be compared with ==.
  Reading reading{false, "old", "old"};
  const StringMember members[] = {{"version", &reading.version}, {"model", &reading.model}};
  // One reader takes all the pieces, since its state between them is what is under test: a token
  // begun in one piece must be finished in the next.
  MemberReader reader(members);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    // The buffer is a temporary that dies at the end of this statement, so the reader may not lean
    // on bytes of an earlier piece. Two equal cuts give an empty piece: cuts 3 and 3 in a body of
    // 10 bytes feed 3, 0 and 7 bytes.
    reader.feed(ExactBuffer(body.substr(from, cut - from)).view());
    from = cut;
  }
  // The rest after the last cut, fed even when it is empty. No cut may exceed the size of the
  // body, as substr would throw.
  reader.feed(ExactBuffer(body.substr(from)).view());
  // Only the end of input settles the verdict: a number could still go on, and an object could
  // still lack its closing brace.
  reading.well_formed = reader.finish();
  return reading;
}

// Gives an empty string for zero times, which the tests use for an offset of 0 and for a depth
// less one.
std::string repeated(std::string_view part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// The innermost array is empty, so a depth of 2 gives "[[]]" and the text takes two bytes per
// level.
std::string nestedArrays(int depth) { return repeated("[", depth) + repeated("]", depth); }

// A body and the verdict on its syntax alone; what the fields hold afterwards is up to the test
// that uses the table.
struct VerdictCase {
  std::string_view body;
  bool well_formed;
};
// Rows marked true are sound JSON whose outermost value is not an object. The array that holds a
// report object belongs here too: members one level down are not taken.
constexpr VerdictCase kNotAWellFormedObject[] = {
    {"", false},
    {" \t\r\n", false},
    {"\xEF\xBB\xBF{\"version\":\"1.2\",\"model\":\"m\"}", false},
    {"null", true},
    {"42", true},
    {"\"1.2\"", true},
    {"[{\"version\":\"1.2\",\"model\":\"m\"}]", true},
    {"{\"version\":\"1.2\",\"model\":\"m\"} x", false},
    {"{\"version\":\"1.2\",\"model\":\"m\"}{}", false},
    {"{\"version\":\"1.2\",\"model\":\"m\"}]", false},
    {"{\"version\":\"1.2\",\"model\":\"m\"}\0"sv, false},
    {"{\"version\":\"1.2\",\"model\":\"m\"", false},
    {"{\"version\":\"1.2\",\"model\":\"m\",}", false},
    {"{\"version\":\"1.2\",\"model\":\"m\",\"x\":[1,2}", false},
    {"{\"version\":\"1.2\",\"model\":\"m\",\"x\":\"\x01\"}", false},
    {"{\"version\":\"1.2\",\"model\":\"m\",\"x\":tru}", false},
    {"{\"version\":\"1.2\" \"model\":\"m\"}", false},
};

// Several refused bodies hold both members complete before the fault, for example the one followed
// by " x". Both fields must still be "old", so nothing may reach them before the whole body is
// judged.
TEST(JsonReader, TakesNothingFromABodyThatIsNotAWellFormedObject) {
  for (const VerdictCase& c : kNotAWellFormedObject) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    const Reading reading = readReport(c.body);
    EXPECT_EQ(reading.well_formed, c.well_formed);
    EXPECT_EQ(reading.version, "old");
    EXPECT_EQ(reading.model, "old");
  }
}

// A well-formed body and the text that each field holds after it; "old" stands for a field that
// was not set.
struct MemberCase {
  std::string_view body;
  std::string_view version;
  std::string_view model;
};
// Both fields hold "old" before each body is read.
constexpr MemberCase kStringMembers[] = {
    {R"({"version":"1.2","model":"m"})", "1.2", "m"},
    {" {\n\"version\" :\t\"1.2\" ,\r\"model\":\"m\"} \n", "1.2", "m"},
    {R"({"VERSION":"1.2","Model":"m"})", "1.2", "m"},
    {R"({"vErSiOn":"1.2","MODEL":"m"})", "1.2", "m"},
    {R"({"versio\u006e":"1.2"})", "1.2", "old"},
    {R"({"\u0056ERSION":"1.2"})", "1.2", "old"},
    {R"({"ver\u017fion":"1.2"})", "1.2", "old"},
    {"{\"VER\xC5\xBFION\":\"1.2\"}", "1.2", "old"},
    {R"({"vers\u0130on":"1.2","vers\u0131on":"1.3"})", "old", "old"},
    {R"({"versions":"1.2","versio":"1.3","version ":"1.4","version\u0000":"1.5"})", "old", "old"},
    {R"({"model":"","version":""})", "", ""},
    {R"({"version":"1","version":"2"})", "2", "old"},
    {R"({"version":"1","Version":"2"})", "2", "old"},
    {R"({"Version":"2","version":"1"})", "1", "old"},
    {R"({"version":"1","version":null})", "1", "old"},
    {R"({"version":null})", "old", "old"},
    {R"({"version":"1","version":2})", "1", "old"},
    {R"({"version":2,"model":"m"})", "old", "m"},
    {R"({"version":true,"model":false})", "old", "old"},
    {R"({"version":-1.5e3,"model":["m"]})", "old", "old"},
    {R"({"version":{"v":"1.2"},"model":"m"})", "old", "m"},
    {R"({"x":{"version":"9"},"version":"1.2"})", "1.2", "old"},
    {R"({"x":[{"version":"9"},"version"],"model":"m"})", "old", "m"},
};

// Names match regardless of case and of escapes, and the last string under a name wins. A null,
// number or other value that is not a string leaves an earlier one in place: "1" followed by null
// stays "1".
TEST(JsonReader, TakesStringMembersOfTheOutermostObjectByName) {
  for (const MemberCase& c : kStringMembers) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    const Reading reading = readReport(c.body);
    EXPECT_TRUE(reading.well_formed);
    EXPECT_EQ(reading.version, c.version);
    EXPECT_EQ(reading.model, c.model);
  }
}

// Unicode simple case folding maps U+017F to s and U+212A to k, so names spelled with them match
// as well, whether escaped or sent as raw UTF-8.
TEST(JsonReader, FoldsLongSAndKelvinSignLikeTheirLetters) {
  const std::string_view names[] = {
      R"("sk")", R"("SK")", R"("\u017f\u212a")", R"("\u017F\u212A")", "\"\xC5\xBF\xE2\x84\xAA\"",
  };
  for (const std::string_view name : names) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    std::string taken;
    // A name of its own is needed here because neither "version" nor "model" has a k.
    const StringMember members[] = {{"sk", &taken}};
    const std::string body = "{" + std::string(name) + ":\"x\"}";
    EXPECT_TRUE(readStringMembers(ExactBuffer(body).view(), members));
    EXPECT_EQ(taken, "x");
  }
}

// The raw side is what stands between the quotes in the body, the text side what the field must
// hold, always valid UTF-8.
struct TextCase {
  std::string_view raw;  // the string's content in the body
  std::string_view text;
};
// A surrogate escape without its partner becomes one U+FFFD, while raw invalid UTF-8 becomes one
// for each byte, so the cut sequence E6 97 gives two. A pair is joined: D834 and DD1E give 10000 +
// (34 << 10) + 11E = 1D11E in hex, which is F0 9D 84 9E in UTF-8. A high surrogate followed by
// another is replaced alone, and the second may still pair with what comes next.
constexpr TextCase kUnescapes[] = {
    {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
    {R"(\u0041\u00e9\u00E9\u20AC)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
    {R"(\u0000)", "\0"sv},
    {R"(a\u0000b)", "a\0b"sv},
    {R"(\uD834\uDd1e)", "\xF0\x9D\x84\x9E"},
    {R"(a\ud83d\ude00)", "a\xF0\x9F\x98\x80"},
    {R"(\uD800\uDC00\uDBFF\uDFFF)", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {R"(\ud800x)", "\xEF\xBF\xBDx"},
    {R"(\ud800\u0041)",
     "\xEF\xBF\xBD"
     "A"},
    {R"(\udc00)", "\xEF\xBF\xBD"},
    {R"(\ud800)", "\xEF\xBF\xBD"},
    {R"(\uDd1e\uD834)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {R"(\uD800\uD800\uDC00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    {R"(\uD800\n)", "\xEF\xBF\xBD\n"},
    {R"(\uD800\\uDC00)", "\xEF\xBF\xBD\\uDC00"},
    {"1\xFF"
     "2",
     "1\xEF\xBF\xBD"
     "2"},
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE6\x97\xA5\xD1\x88\xF0\x9F\x98\x80\x7F", "\xE6\x97\xA5\xD1\x88\xF0\x9F\x98\x80\x7F"},
    {"\xC0\xAF\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE6\x97\\n", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
    {"\xC3\\u00e9", "\xEF\xBF\xBD\xC3\xA9"},
    {"\xF0\x9F\\ud83d\\ude00\x98\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};

// Bad UTF-8 and lone surrogates are repaired, not refused, so the body stays well-formed in each
// row.
TEST(JsonReader, UnescapesAndRepairsTheTakenText) {
  for (const TextCase& c : kUnescapes) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    const Reading reading = readReport("{\"version\":\"" + std::string(c.raw) + "\"}");
    EXPECT_TRUE(reading.well_formed);
    EXPECT_EQ(reading.version, c.text);
  }
}

// Strings are scanned a word at a time: a byte that needs a look must be found at any offset.
TEST(JsonReader, FindsEachSpecialByteAtEveryOffsetOfALongString) {
  // The filler before and after adds up to 24 bytes, so the special byte moves through a string of
  // constant length, across several machine words.
  for (int offset = 0; offset <= 24; ++offset) {
    SCOPED_TRACE(offset);
    const std::string a(offset, 'a');
    const std::string b(24 - offset, 'b');
    // Here the closing quote is itself the byte to find, with nothing but plain letters before it.
    EXPECT_EQ(readReport("{\"version\":\"" + a + "\"}").version, a);
    EXPECT_EQ(readReport("{\"version\":\"" + a + "\\\"" + b + "\"}").version, a + "\"" + b);
    EXPECT_EQ(readReport("{\"version\":\"" + a + "\xC3\xA9" + b + "\"}").version,
              a + "\xC3\xA9" + b);
    EXPECT_EQ(readReport("{\"version\":\"" + a + "\xFF" + b + "\"}").version,
              a + "\xEF\xBF\xBD" + b);
    // 1F is the last control byte that JSON forbids raw in a string; the neighbouring check uses
    // \x, which is no JSON escape.
    EXPECT_FALSE(readReport("{\"version\":\"" + a + "\x1F" + b + "\"}").well_formed);
    EXPECT_FALSE(readReport("{\"version\":\"" + a + "\\x" + b + "\"}").well_formed);
  }
}

// Long strings are scanned and unescaped many bytes at a time: every escape and sequence must
// come out right wherever it falls, also where it straddles such a span or runs into the last
// bytes of the body, and however densely they follow one another.
TEST(JsonReader, TakesEachEscapeAtEveryOffsetOfALongString) {
  struct Case {
    std::string_view raw;
    std::string_view text;
  };
  const Case cases[] = {
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\\\")", "\\\""},
      {R"(\/)", "/"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\u20AC)", "\xE2\x82\xAC"},
      {R"(\u0041)", "A"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\udc00\\)", "\xEF\xBF\xBD\\"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    // Once for an escape standing alone between plain bytes, and 40 times for a dense run; the
    // surrogate pair then fills 480 bytes without a gap.
    for (const int times : {1, 40}) {
      // At least 10 plain bytes follow even at offset 140, as the filler after the part is 150
      // less the offset.
      for (int offset = 0; offset <= 140; ++offset) {
        SCOPED_TRACE(offset);
        const std::string a(offset, 'a');
        const std::string b(150 - offset, 'b');
        const Reading reading =
            readReport("{\"version\":\"" + a + repeated(c.raw, times) + b + "\"}");
        EXPECT_TRUE(reading.well_formed);
        EXPECT_EQ(reading.version, a + repeated(c.text, times) + b);
      }
    }
  }
}

TEST(JsonReader, RefusesAFaultAtEveryOffsetOfALongString) {
  // The third fault ends in a quote that stands where the third hex digit belongs, so a reader
  // that skipped four bytes blindly would step over the end of the string.
  const std::string_view faults[] = {
      R"(\x)", R"(\u12G4)", R"(\u12")", R"(\ud800\u12G4)", R"(\')", "\x01", "\x1F",
  };
  for (const std::string_view fault : faults) {
    SCOPED_TRACE(testing::PrintToString(std::string(fault)));
    for (int offset = 0; offset <= 140; ++offset) {
      SCOPED_TRACE(offset);
      // Puts the fault at exactly this raw offset, behind as many escapes as fit: offset 10 gives
      // two times ab\n at four raw bytes each, then "aa". The fault must be found amid unescaping,
      // not only after plain text.
      const std::string string_content =
          repeated(R"(ab\n)", offset / 4) + std::string(offset % 4, 'a') + std::string(fault);
      const Reading reading = readReport("{\"version\":\"" + string_content +
                                         std::string(150 - offset, 'b') + "\",\"model\":\"m\"}");
      EXPECT_FALSE(reading.well_formed);
      // The version value holds the fault and the model comes after it, so neither may be set.
      EXPECT_EQ(reading.version, "old");
      EXPECT_EQ(reading.model, "old");
      // The same content in an array, where no member takes the text: a string that is passed over
      // must be checked as strictly as one that is kept.
      EXPECT_FALSE(readReport("[\"" + string_content + "\"]").well_formed);
    }
  }
}

// Long strings are checked by classes of bytes, many bytes at a time: each byte value must be
// judged right where it stands alone, after a backslash and as a digit of a \u escape,
// wherever it falls in a long string. What follows it is long enough that it is not read
// again one byte at a time.
TEST(JsonReader, JudgesEveryByteValueInEachPlaceOfALongString) {
  // The letters that may follow a backslash, the quote and the backslash among them. The u is
  // included because the test puts four digits behind it.
  constexpr std::string_view kEscapeLetters = "\"\\/bfnrtu";
  constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";
  for (int value = 0; value < 256; ++value) {
    const char b = char(value);
    SCOPED_TRACE(value);
    // Compares the int, not the char: where char is signed, bytes from 80 hex up are negative and
    // would wrongly count as control bytes.
    const bool plain = value >= 0x20 && b != '"' && b != '\\';
    // The view leaves out the literal's closing NUL, so byte 0 is not found and counts as no
    // escape letter.
    const bool escape_letter = kEscapeLetters.find(b) != std::string_view::npos;
    const bool hex_digit = kHexDigits.find(b) != std::string_view::npos;
    for (int offset = 0; offset <= 70; ++offset) {
      SCOPED_TRACE(offset);
      const std::string a(offset, 'a');
      const std::string rest(220 - offset, 'b');
      // The x after the byte makes both exceptions fail: a quote ends the string with an x behind
      // it, and a backslash forms the unknown escape \x.
      EXPECT_EQ(readReport("{\"version\":\"" + a + b + "x" + rest + "\"}").well_formed, plain);
      // The four zeros complete the escape when the byte is u and are plain text after any other
      // letter.
      EXPECT_EQ(readReport("{\"version\":\"" + a + "\\" + b + "0000" + rest + "\"}").well_formed,
                escape_letter);
      // The byte is the second of the four digits, with sound digits around it, so it alone
      // decides the verdict.
      EXPECT_EQ(readReport("{\"version\":\"" + a + "\\u0" + b + "00" + rest + "\"}").well_formed,
                hex_digit);
    }
  }
}

// The limit counts arrays and objects together, with the outermost value as level 1. Inside the
// report object only 9999 further levels are allowed.
TEST(JsonReader, AcceptsTenThousandLevelsOfNestingAndNoMore) {
  // Left open on purpose: each case adds the value of "d" and the closing brace. As the version
  // comes first, a refusal deep inside shows whether it was handed over too early.
  const std::string version = R"({"version":"1.2","d":)";
  // Makes 9999 objects around a 0. With the report object that is 10000 levels, and one more {"d":
  // around them makes 10001.
  const std::string nested_objects = repeated(R"({"d":)", 9999) + "0" + repeated("}", 9999);
  struct Case {
    std::string name;
    std::string body;
    bool well_formed;
  };
  // The last case checks that closing gives levels back correctly: object, array and 9998 arrays
  // reach 10000 and close again, then 9999 arrays under the first two reach 10001.
  const Case cases[] = {
      {"arrays", nestedArrays(10000), true},
      {"arrays, one more", nestedArrays(10001), false},
      {"arrays in the object", version + nestedArrays(9999) + "}", true},
      {"arrays in the object, one more", version + nestedArrays(10000) + "}", false},
      {"objects in the object", version + nested_objects + "}", true},
      {"objects in the object, one more", version + R"({"d":)" + nested_objects + "}}", false},
      {"one more after the deepest closed",
       version + "[" + nestedArrays(9998) + "," + nestedArrays(9999) + "]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = readReport(c.body);
    EXPECT_EQ(reading.well_formed, c.well_formed);
    // The bodies that are arrays can be well-formed and still yield no version.
    const bool is_object = c.body.front() == '{';
    EXPECT_EQ(reading.version, is_object && c.well_formed ? "1.2" : "old");
  }
}

// These bodies never close anything, so the refusal may come from the depth limit or from the end
// of input; what matters is that a flood of openers is survived. The second body opens two levels
// per repeat, 100000 in all.
TEST(JsonReader, RefusesUnterminatedDeepNesting) {
  EXPECT_FALSE(readReport(repeated("[", 100000)).well_formed);
  EXPECT_FALSE(readReport(repeated(R"([{"":)", 50000)).well_formed);
  EXPECT_FALSE(readReport(R"({"version":"1.2","d":)" + repeated("[", 100000)).well_formed);
}

// Each level's kind is kept as one bit: brackets must match across runs and word boundaries.
TEST(JsonReader, MatchesEachClosingBracketToItsLevel) {
  // Builds 200 levels where every third one, from level 0, is an object and the others are arrays.
  // Closers are inserted at the front, so the innermost comes first.
  std::string mixed_open;
  std::string mixed_close;
  for (int level = 0; level < 200; ++level) {
    mixed_open += level % 3 == 0 ? R"({"a":)" : "[";
    mixed_close.insert(0, level % 3 == 0 ? "}" : "]");
  }
  // Closer 130 belongs to level 199 - 130 = 69, a multiple of 3 and so an object. The swapped case
  // puts "]" there and relies on this; another count of levels or another pattern would need
  // another index.
  ASSERT_EQ(mixed_close[130], '}');
  // Seventy arrays, an object and seventy more arrays, 141 levels. A run of 141 "]" has the right
  // length, but its 71st bracket meets the object.
  const std::string inner = repeated("[", 70) + R"({"a":)" + repeated("[", 70);
  struct Case {
    std::string name;
    std::string body;
    bool well_formed;
  };
  const Case cases[] = {
      {"mixed", mixed_open + "1" + mixed_close, true},
      {"mixed, one closer swapped",
       mixed_open + "1" + mixed_close.substr(0, 130) + "]" + mixed_close.substr(131), false},
      {"a run around an object", inner + repeated("]", 70) + "}" + repeated("]", 70), true},
      {"a run across an object", inner + repeated("]", 141), false},
      {"a run past the outermost", nestedArrays(65) + "]", false},
      {"an object closed as an array", repeated("[", 64) + R"({"a":1])" + repeated("]", 64), false},
      {"an array closed as an object", repeated("[", 64) + R"({"a":[1}})" + repeated("]", 64),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readReport(c.body).well_formed, c.well_formed);
  }
  // Runs through the depths on both sides of 64, where a level's bit would move on to the next
  // 64-bit word. With one "]" too few, the final brace meets an array that is still open.
  for (int depth = 1; depth <= 70; ++depth) {
    SCOPED_TRACE(depth);
    const std::string open = R"({"version":"1.2","d":)" + repeated("[", depth);
    EXPECT_EQ(readReport(open + repeated("]", depth) + "}").version, "1.2");
    EXPECT_FALSE(readReport(open + repeated("]", depth - 1) + "}").well_formed);
  }
}

constexpr VerdictCase kStrictGrammar[] = {
    // Numbers.
    {"0", true},
    {"-0", true},
    {"1e5", true},
    {"1E+5", true},
    {"1e-05", true},
    {"0.5", true},
    {"-12.50e0", true},
    {"123456789012345678901234567890e999999999", true},
    {"01", false},
    {"-01", false},
    {".5", false},
    {"1.", false},
    {"1.e5", false},
    {"+1", false},
    {"-", false},
    {"- 1", false},
    {"1e", false},
    {"1e+", false},
    {"0x1", false},
    {"1 2", false},
    {"NaN", false},
    {"Infinity", false},
    // Numbers followed by more of the text, where the first digit may be the whole number.
    {"[7,12,3.5,9e1,4E-2,0]", true},
    {"[1.]", false},
    {"[1e]", false},
    {"[1x]", false},
    {"[1-2]", false},
    {"[1+]", false},
    {"[1", false},
    // Literals.
    {"true", true},
    {"false", true},
    {"True", false},
    {"NULL", false},
    {"nul", false},
    {"truefalse", false},
    // Structure and white space.
    {" [ 1 , { \"a\" : [ ] , \"b\" : { } } ] ", true},
    {"[1 2]", false},
    {"[,1]", false},
    {"[1,]", false},
    {"[1,,2]", false},
    {"{\"a\":1,}", false},
    {"{\"a\" 1}", false},
    {"{\"a\":}", false},
    {"{1:2}", false},
    {"{'a':1}", false},
    {"['a']", false},
    {"[1]/* c */", false},
    {"// c\n[1]", false},
    {"[}", false},
    {"{]", false},
    {"\f[]", false},
    {"\v[]", false},
    {"\xC2\xA0[]", false},
    {"[\x80]", false},
    {"[1]\xEF\xBB\xBF", false},
    // Strings.
    {"\"\x7F\xFF\xC0\"", true},
    {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", true},
    {"\"\\uABcd\\u0000\"", true},
    {"\"\x01\"", false},
    {"\"\x1F\"", false},
    {"\"\t\"", false},
    {"\"\\x41\"", false},
    {"\"\\'\"", false},
    {"\"\\U0041\"", false},
    {"\"\\u12\"", false},
    {"\"\\u12G4\"", false},
    {"\"\\\"", false},
    {"\"a", false},
};

// Any JSON value may stand alone as a body. Numbers are judged by their form, not their size, so
// an exponent of 999999999 passes, and bytes that are not UTF-8 are accepted inside strings but
// not outside them.
TEST(JsonReader, FollowsTheStrictGrammar) {
  for (const VerdictCase& c : kStrictGrammar) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    EXPECT_EQ(readReport(c.body).well_formed, c.well_formed);
  }
}

// A document belongs here only if none of its proper prefixes is well-formed. That rules out a
// bare number: 12 cut to 1 is still sound.
constexpr std::string_view kDocuments[] = {
    R"({"version":"a\u00e9\n\"","n":[-1.5e+3,true,false,null,{},[]],"model":"x"})",
    R"("\u00e9\ud83d\ude00")",
    "true",
    "false",
    "null",
};

// Every read goes through a buffer of exactly the input's size, so a read past the end of a
// document that stops short shows.
TEST(JsonReader, RefusesEveryDocumentCutShort) {
  for (const std::string_view document : kDocuments) {
    EXPECT_TRUE(readReport(document).well_formed);
    // Starts with the empty prefix and stops one byte short of the whole document.
    for (std::size_t size = 0; size < document.size(); ++size) {
      const std::string_view prefix = document.substr(0, size);
      SCOPED_TRACE(testing::PrintToString(std::string(prefix)));
      const Reading reading = readReport(prefix);
      EXPECT_FALSE(reading.well_formed);
      // In the first document the version member is complete long before the end, yet it may not
      // be handed over while the object is unfinished.
      EXPECT_EQ(reading.version, "old");
    }
  }
}

// Documents of every kind that a conformance run of a strict reader holds, with the places
// where a piece may end inside a token: an escape, a \u escape and a surrogate pair, a UTF-8
// sequence, a number, a literal, a run of brackets.
constexpr VerdictCase kConformance[] = {
    {"[[]   ]", true},
    {"[\"\"]", true},
    {"[null, 1, \"1\", {}]", true},
    {"{\"a\":[], \"b\":{\"c\":{}}}", true},
    {"[-0.000000000000000000000000000000000000001e-0000]", true},
    {"[1E22, 1e-2, -1.0e+28, 0E0, 0.0e1]", true},
    {"[\"\\u0060\\u012a\\u12AB\", \"\\uD801\\udc37\", \"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", true},
    {"[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF\"]", true},
    {"[\"\\uDADA\", \"\\uD888\\u1234\", \"\\uDd1ea\", \"\\uD800\\uD800\\n\", \"\\ud800abc\"]",
     true},
    {"[\"\xE6\x97\xA5\xD1\x88\xFA\", \"\xED\xA0\x80\", \"\xFC\x83\xBF\xBF\xBF\xBF\", \"\xE0\xFF\"]",
     true},
    {"{\"\\uDFAA\":0}", true},
    {"[123.456e-789, 0.4e00669999999999999999999999999999999999999999999999999999999999]", true},
    {"[-123123123123123123123123123123, 100000000000000000000]", true},
    {"[1,]", false},
    {"[\"x\"", false},
    {"[-]", false},
    {"[-foo]", false},
    {"[.123]", false},
    {"[0e]", false},
    {"[0e+]", false},
    {"[1.0e-]", false},
    {"[1.0e+-1]", false},
    {"[012]", false},
    {"[-012]", false},
    {"[2.e3]", false},
    {"[0x42]", false},
    {"[1ea]", false},
    {"[\"\\u00A\"]", false},
    {"[\"\\uD800\\\"]", false},
    {"[\"\\uqqqq\"]", false},
    {"[\"\\a\"]", false},
    {"[\"\\\"]", false},
    {"[\"a\x00\"]"sv, false},
    {"[\"\t\"]", false},
    {"[tru]", false},
    {"[nul]", false},
    {"[fals]", false},
    {"[truth]", false},
    {"{\"a\":\"a\" 123}", false},
    {"{\"a\" b}", false},
    {"{:\"b\"}", false},
    {"{\"a\":1}}", false},
    {"[1]]", false},
    {"[[1]", false},
    {"{\"a\":", false},
    {"{\"a\"", false},
    {"{", false},
    {"[\"a\\", false},
    {"[\"a\\u12", false},
    {"[1e", false},
    {"[-", false},
    {"\xEF\xBB\xBF{}", false},
    {"[\x00\"\x00\xE9\x00\"\x00]\x00"sv, false},
    {"[1]\x00"sv, false},
    {"{\"a\":1} /**/", false},
};

// Each document is read twice, as the whole body and as the value of "d". This also shows that a
// fault inside an untaken value withholds a version that was read before it.
TEST(JsonReader, JudgesDocumentsOfEveryKind) {
  for (const VerdictCase& c : kConformance) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    EXPECT_EQ(readReport(c.body).well_formed, c.well_formed);
    // One level deeper the document is a member's value, and the verdict is the same.
    const Reading nested = readReport(R"({"version":"ok","d":)" + std::string(c.body) + "}");
    EXPECT_EQ(nested.well_formed, c.well_formed);
    EXPECT_EQ(nested.version, c.well_formed ? "ok" : "old");
  }
}

// Member names that only just match, or only just do not: a name is kept while it is cut by
// the end of a piece only as long as a matching name can be.
constexpr MemberCase kLongNames[] = {
    {R"({"\u0076\u0045\u0052\u0053\u0049\u004f\u004e":"1"})", "1", "old"},
    {R"({"\u0076\u0045\u0052\u0053\u0049\u004f\u004e\u0020":"1"})", "old", "old"},
    {R"({"\u006D\u006f\u0064\u0065\u006C":"m","VER\u017fION":"v"})", "v", "m"},
    {R"({"versionversionversionversionversionversion":"1","version":"2"})", "2", "old"},
};

// An escaped letter takes six bytes, so "version" can fill 42 bytes of the body and still match;
// one more escape, for a blank, makes it another name. These bodies are read whole here and in
// pieces further down.
TEST(JsonReader, MatchesLongRawNames) {
  for (const MemberCase& c : kLongNames) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    const Reading reading = readReport(c.body);
    EXPECT_TRUE(reading.well_formed);
    EXPECT_EQ(reading.version, c.version);
    EXPECT_EQ(reading.model, c.model);
  }
}

// The bodies of every table above, and long strings whose escapes and sequences fall across
// the reader's 16- and 64-byte windows.
std::vector<std::string> bodiesOfEveryTable() {
  std::vector<std::string> bodies;
  for (const VerdictCase& c : kNotAWellFormedObject) bodies.emplace_back(c.body);
  for (const MemberCase& c : kStringMembers) bodies.emplace_back(c.body);
  for (const MemberCase& c : kLongNames) bodies.emplace_back(c.body);
  for (const VerdictCase& c : kStrictGrammar) bodies.emplace_back(c.body);
  for (const VerdictCase& c : kConformance) bodies.emplace_back(c.body);
  for (const TextCase& c : kUnescapes) {
    // The model member after the value shows whether the reader finds its way again once the
    // awkward text has ended.
    bodies.push_back("{\"version\":\"" + std::string(c.raw) + "\",\"model\":\"m\"}");
  }
  for (const std::string_view document : kDocuments) {
    // Unlike the test of documents cut short, this includes the full document, so both sound and
    // refused bodies are later read in pieces.
    for (std::size_t size = 0; size <= document.size(); ++size) {
      bodies.emplace_back(document.substr(0, size));
    }
  }
  const std::string_view long_string_parts[] = {
      R"(\n)",    R"(\u00e9)", R"(\ud83d\ude00)", R"(\ud800\u0041)", "\xF0\x9F\x98\x80",
      "\xE6\x97", "\xFF",      R"(\\\")",         R"(\x)",           R"(\u12G4)",
      "\x01",
  };
  for (const std::string_view part : long_string_parts) {
    // Offsets count from the start of the string, which itself begins 12 bytes into the body. They
    // gather just below, at and above 64, and below 128, where a part of several bytes is split by
    // a window's end.
    for (const int offset : {0, 13, 58, 61, 63, 64, 70, 125, 127}) {
      // The part appears twice, in a value that is taken and in the value of "x", which is not,
      // since the two need not be handled alike.
      bodies.push_back("{\"version\":\"" + std::string(offset, 'a') + std::string(part) +
                       std::string(150 - offset, 'b') + "\",\"x\":\"" + std::string(part) +
                       std::string(offset, 'c') + "\",\"model\":\"m\"}");
    }
  }
  // Bodies on both sides of the depth limit: 1 + 9999 levels are accepted, 1 + 10000 refused, and
  // likewise for bare arrays and for nested objects.
  bodies.push_back(R"({"version":"1.2","d":)" + nestedArrays(9999) + "}");
  bodies.push_back(R"({"version":"1.2","d":)" + nestedArrays(10000) + "}");
  bodies.push_back(nestedArrays(10000));
  bodies.push_back(nestedArrays(10001));
  bodies.push_back(R"({"version":"1.2","d":)" + repeated(R"({"d":)", 9999) + "0" +
                   repeated("}", 10000));
  return bodies;
}

// Ways to cut a body into pieces: at each offset into two, in pieces of each size, and at
// random offsets, empty pieces among them.
std::vector<std::vector<std::size_t>> cutsOf(std::size_t size, std::mt19937& random) {
  std::vector<std::vector<std::size_t>> ways;
  // Cuts at 0 and at the full size are included, which make the first or the last piece empty.
  // Longer bodies are left out because each cut costs a full reading, and the deep ones have 20000
  // bytes or more.
  if (size <= 400) {
    for (std::size_t cut = 0; cut <= size; ++cut) ways.push_back({cut});
  }
  std::vector<std::size_t> piece_sizes;
  for (std::size_t piece = 1; piece <= 70; ++piece) piece_sizes.push_back(piece);
  // Replaces the sizes 1 to 70 for long bodies, keeping those next to 16 and 64 bytes and one that
  // spans many windows.
  if (size > 400) piece_sizes = {1, 2, 3, 5, 7, 16, 63, 64, 65, 4096};
  for (const std::size_t piece : piece_sizes) {
    // Larger pieces than the body would all give the same uncut reading. Piece size 1 is exempt,
    // so an empty body still gets one way, with no cuts.
    if (piece > size && piece > 1) break;
    std::vector<std::size_t> cuts;
    // Stops before the size, so the last piece is never empty here: a body of 7 bytes in pieces of
    // 3 is cut at 3 and 6.
    for (std::size_t cut = piece; cut < size; cut += piece) cuts.push_back(cut);
    ways.push_back(std::move(cuts));
  }
  for (int round = 0; round < 20; ++round) {
    // A step of 0 repeats the cut before it and so makes an empty piece. The upper end is a
    // quarter of the size but at least 8, so a body of 20 bytes gets steps from 0 to 8.
    std::uniform_int_distribution<std::size_t> step(0, std::max<std::size_t>(size / 4, 8));
    std::vector<std::size_t> cuts;
    for (std::size_t cut = step(random); cut < size; cut += step(random)) cuts.push_back(cut);
    ways.push_back(std::move(cuts));
  }
  return ways;
}

TEST(JsonReader, ReadsABodyInPiecesAsWhole) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced. The
  // generator is passed by reference and moves on from body to body, giving each its own cuts.
  std::mt19937 random(20261221);
  for (const std::string& body : bodiesOfEveryTable()) {
    SCOPED_TRACE(testing::PrintToString(body.size() <= 300 ? body : body.substr(0, 300) + "..."));
    // The reading in one piece is the yardstick here; whether it is itself right is settled by the
    // tests that own the tables.
    const Reading whole = readReport(body);
    for (const std::vector<std::size_t>& cuts : cutsOf(body.size(), random)) {
      const Reading in_pieces = readReportInPieces(body, cuts);
      // Compared by hand, so that the cuts are printed only on a mismatch; the break then goes on
      // to the next body, which keeps one fault from being reported for hundreds of cuts.
      if (in_pieces != whole) {
        ADD_FAILURE() << "cut at " << testing::PrintToString(cuts) << ": "
                      << testing::PrintToString(in_pieces) << ", whole "
                      << testing::PrintToString(whole);
        break;
      }
    }
  }
}

// A value that may still become a member's text is held as the body sent it, and repaired only
// once it is taken: a stray byte that the text will hold as a three-byte U+FFFD costs one byte
// while the body is in flight. The room made ahead for the text adds less than a block of
// 64 KiB and two pieces.
TEST(JsonReader, HoldsAValueInFlightAtNoMoreThanItsRawSize) {
  // The amounts in bytes: pieces of 16384, 655360 sent in all, and 98304 of room allowed on top.
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kSent = 40 * kPiece;
  constexpr std::size_t kRoom = 64 * 1024 + 2 * kPiece;
  struct HeldCase {
    std::string_view body_start;
    std::string_view unit;
    // Zero for a value that no member takes, under "x" or nested below it: such text must be
    // checked without being kept.
    std::size_t most_held;  // beyond the reader's fixed state
  };
  const HeldCase cases[] = {
      {R"({"version":")", "\xFF", kSent + kRoom},
      {R"({"model":")", "\xED\xA0\x80", kSent + kRoom},
      {R"({"version":")", "a", kSent + kRoom},
      {R"({"version":")", R"(\u00e9)", kSent / 3 + kRoom},
      {R"({"x":")", "\xFF", 0},
      {R"({"x":{"version":")", "\xFF", 0},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body_start) + std::string(c.unit)));
    std::string version;
    std::string model;
    const StringMember members[] = {{"version", &version}, {"model", &model}};
    MemberReader reader(members);
    // The string is never closed and finish is not called, so the reader is measured while the
    // value is still in flight.
    const std::string body = std::string(c.body_start) + repeated(c.unit, kSent / c.unit.size());
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      reader.feed(ExactBuffer(std::string_view(body).substr(at, kPiece)).view());
    }
    // heldBytes includes the reader object itself. Where most_held is 0, this check and the next
    // together demand exactly sizeof(MemberReader).
    EXPECT_LE(reader.heldBytes(), sizeof(MemberReader) + c.most_held);
    EXPECT_GE(reader.heldBytes(), sizeof(MemberReader));
  }
}

// A value of hundreds of kilobytes is held in blocks while its pieces come: whatever the pieces,
// sequences, escapes and invalid bytes cut by a piece's end or a block's read as in one piece.
TEST(JsonReader, ReadsALongValueInPiecesAsInOne) {
  // One unit mixes plain, escaped and invalid text in 31 raw bytes that yield 24 bytes. It holds
  // E2 82, a sequence broken off by the escape after it, so the repair must not wait for a third
  // byte.
  const std::string value = repeated(
      "ab\xc3\xa9\xff\\n\\u00e9\xf0\x9f\x98\x80\xe2\x82"
      R"(\ud83d\ude00)",
      12000);
  const std::string body = R"({"model":")" + value + R"(","version":"1.2"})";
  const Reading whole = readReport(body);
  ASSERT_TRUE(whole.well_formed);
  // Makes sure that the value spans more than four blocks of 64 KiB: 12000 units yield 288000
  // bytes against 262144. Fewer repeats could leave block ends untested.
  ASSERT_GT(whole.model.size(), 4 * 64 * 1024u);
  // As 1000 and 31 share no factor, the cuts at 1000 fall on each place within the unit in turn.
  // The size 65537 is one byte more than a block, so a single piece overruns it.
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{16 * 1024}, std::size_t{65537}}) {
    SCOPED_TRACE(piece);
    std::vector<std::size_t> cuts;
    for (std::size_t cut = piece; cut < body.size(); cut += piece) cuts.push_back(cut);
    EXPECT_EQ(readReportInPieces(body, cuts), whole);
  }
}

TEST(JsonReader, ReadsNoPiecesAsAnEmptyBody) {
  std::string version = "old";
  const StringMember members[] = {{"version", &version}};
  // A reader that was fed nothing must refuse just as an empty body is refused, and this one
  // leaves version as it was.
  EXPECT_FALSE(MemberReader(members).finish());
  // A fresh reader, as the one above has already been finished.
  MemberReader reader(members);
  // An empty piece neither ends the input nor counts as a fault, whether it comes before the body
  // or after it.
  reader.feed("");
  reader.feed(R"({"version":"1.2"})");
  reader.feed("");
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(version, "1.2");
}

}  // namespace
}  // namespace telemetry
