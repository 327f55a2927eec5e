/*
 * Checks the UTF-8 functions in two layers. Tables and a full round trip first pin down decode and
 * append; then repair and validPrefix are compared, on random texts, with slow models built from
 * those two. A fault in decode can therefore show in the random test as well, and the table tests
 * are the place to look first. Inputs held in an ExactBuffer have no terminating NUL after them
 * that could hide a read past the end.
 */
#include "telemetry/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "tests/unit/support.hpp"

namespace telemetry::utf8 {
namespace {

using testing_support::ExactBuffer;

using namespace std::literals;

// The length is what decode consumes, which is less than the text where other bytes follow the
// first sequence.
struct DecodeCase {
  std::string_view name;
  std::string_view text;
  char32_t code_point;
  std::size_t length;
};

// Takes the first and last code point of each encoded length and both neighbours of the surrogate
// range. For "\xc3\xa9!", the low bits 3 and 0x29 give 3 * 64 + 0x29 = 0xE9, with length 2 of the
// 3 bytes.
TEST(Utf8, DecodesValidSequences) {
  const DecodeCase cases[] = {
      {"NUL", "\x00"sv, 0x00, 1},
      {"ASCII letter, rest ignored", "Ab", 'A', 1},
      {"DEL", "\x7f", 0x7F, 1},
      {"U+0080", "\xc2\x80", 0x80, 2},
      {"e acute, rest ignored", "\xc3\xa9!", 0xE9, 2},
      {"U+07FF", "\xdf\xbf", 0x7FF, 2},
      {"U+0800", "\xe0\xa0\x80", 0x800, 3},
      {"U+D7FF", "\xed\x9f\xbf", 0xD7FF, 3},
      {"U+E000", "\xee\x80\x80", 0xE000, 3},
      {"U+FFFD", "\xef\xbf\xbd", 0xFFFD, 3},
      {"U+FFFF", "\xef\xbf\xbf", 0xFFFF, 3},
      {"U+10000", "\xf0\x90\x80\x80", 0x10000, 4},
      {"U+1F600, rest ignored", "\xf0\x9f\x98\x80\x80", 0x1F600, 4},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer input(c.text);
    const Decoded decoded = decode(input.view());
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.code_point, c.code_point);
    EXPECT_EQ(decoded.length, c.length);
  }
}

struct InvalidCase {
  std::string_view name;
  std::string_view text;
};

// A fault costs one byte, however many belong to the broken sequence: in E2 82 'A' only E2 is
// passed over, 82 is then refused as a stray byte, and 'A' survives. The overlong and range cases
// sit right at the limits: E0 9F BF would be 0x7FF, which fits in two bytes, and F4 90 80 80 would
// be 0x110000.
TEST(Utf8, RejectsTheFirstByteOfInvalidSequences) {
  const InvalidCase cases[] = {
      {"stray 80", "\x80"},
      {"stray BF before ASCII",
       "\xbf"
       "A"},
      {"C0 80", "\xc0\x80"},
      {"C1 BF", "\xc1\xbf"},
      {"F5", "\xf5\x80\x80\x80"},
      {"F8", "\xf8\x88\x80\x80\x80"},
      {"FE", "\xfe"},
      {"FF", "\xff"},
      {"overlong E0 80 80", "\xe0\x80\x80"},
      {"overlong E0 9F BF", "\xe0\x9f\xbf"},
      {"overlong F0 80 80 80", "\xf0\x80\x80\x80"},
      {"overlong F0 8F BF BF", "\xf0\x8f\xbf\xbf"},
      {"surrogate ED A0 80", "\xed\xa0\x80"},
      {"surrogate ED BF BF", "\xed\xbf\xbf"},
      {"above range F4 90 80 80", "\xf4\x90\x80\x80"},
      {"second byte not a continuation",
       "\xc3"
       "A"},
      {"third byte not a continuation",
       "\xe2\x82"
       "A"},
      {"fourth byte not a continuation",
       "\xf0\x9f\x98"
       "A"},
      {"continuation replaced by a lead byte", "\xe2\xc3\xa9"},
      {"two-byte cut short", "\xc3"},
      {"three-byte cut short after one", "\xe2"},
      {"three-byte cut short after two", "\xe2\x82"},
      {"four-byte cut short after three", "\xf0\x9f\x98"},
      {"U+2028 cut short", "\xe2\x80"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer input(c.text);
    const Decoded decoded = decode(input.view());
    EXPECT_FALSE(decoded.valid);
    EXPECT_EQ(decoded.code_point, kReplacement);
    EXPECT_EQ(decoded.length, 1u);
  }
}

TEST(Utf8, AppendsEncodingsAtLengthBoundaries) {
  const struct {
    char32_t code_point;
    std::string_view bytes;
  } cases[] = {
      {0x00, "\x00"sv},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
    // Text already present shows that append adds to the string and does not replace it.
    std::string out = "x";
    append(out, c.code_point);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  std::string encoded;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    // Surrogates, D800 to DFFF, are not scalar values. The jump lands on E000, which is tested in
    // this same pass.
    if (code_point == 0xD800) code_point = 0xE000;
    encoded.clear();
    append(encoded, code_point);
    const Decoded decoded = decode(encoded);
    // A plain test, with a return at the first failure, keeps a broken codec from printing up to
    // 1112064 failures.
    if (!decoded.valid || decoded.code_point != code_point || decoded.length != encoded.size()) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(code_point)
                    << " does not round-trip";
      return;
    }
  }
}

// What repair and validPrefix must give, one decode at a time.
std::string repairedOneByOne(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Decoded decoded = decode(text);
    if (decoded.valid) {
      out.append(text.substr(0, decoded.length));
    } else {
      append(out, kReplacement);
    }
    // The length is at least 1 for valid and invalid input alike, so the loop ends.
    text.remove_prefix(decoded.length);
  }
  return out;
}

std::size_t validPrefixOneByOne(std::string_view text) {
  std::size_t valid = 0;
  // The size is tested first, so decode is never given an empty text here.
  while (valid < text.size() && decode(text.substr(valid)).valid) {
    valid += decode(text.substr(valid)).length;
  }
  return valid;
}

// Texts of every length up to a few words, of ASCII runs, valid sequences, their cut-short
// and overlong forms and stray bytes, mixed at random: the word-at-a-time paths meet each kind
// of byte at every offset.
TEST(Utf8, RepairsEachInvalidByteAndKeepsEveryValidSequence) {
  const std::string_view parts[] = {
      "a",
      "plain words",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xef\xbf\xbd",
      "\xff",
      "\x80",
      "\xc0\xaf",
      "\xe2\x82",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
      "\xf0\x9f",
  };
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20261225);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(parts) - 1);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // From 0 to 39 parts, each count met 100 times, the empty text included.
    const int count = round % 40;
    // Neighbours can join: F0 9F 98 followed by 80 is a valid U+1F600. The expected result must
    // therefore come from the whole text, not from the parts.
    for (int i = 0; i < count; ++i) text += parts[pick(random)];
    SCOPED_TRACE(testing::PrintToString(text));
    const ExactBuffer input(text);
    EXPECT_EQ(validPrefix(input.view()), validPrefixOneByOne(text));
    std::string repaired = text;
    repair(repaired);
    EXPECT_EQ(repaired, repairedOneByOne(text));
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace telemetry::utf8
