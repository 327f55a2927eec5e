#include "telemetry/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

using namespace std::string_view_literals;

std::string logText(std::string_view text) {
  std::string out = "k=";
  appendLogText(out, text);
  return out.substr(2);
}

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(LogText, WritesBareOrQuotedByTheTextRule) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"1.2.0", "1.2.0"},
      {"base", "base"},
      {"!#$%&'()*+,-./:;<>?@[]^_`{|}~", "!#$%&'()*+,-./:;<>?@[]^_`{|}~"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"(C:\dir)"},
      {R"(C:\my dir)", R"("C:\\my dir")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"\x00"
       "a"sv,
       R"("\x00a")"},
      {"\x01\x06\x0e\x1b\x1f", R"("\x01\x06\x0e\x1b\x1f")"},
      {"del\x7f", "del\x7f"},
      {"del\x7f!", "del\x7f!"},
      {"del \x7f", R"("del \x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"cafe\xcc\x81", "cafe\xcc\x81"},
      {"ok\xf0\x9f\x98\x80", "ok\xf0\x9f\x98\x80"},
      {"\xc3\xbc=", "\"\xc3\xbc=\""},
      {"\xc3\xa9t\xc3\xa9 chaud", "\"\xc3\xa9t\xc3\xa9 chaud\""},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xa7\xe3\x81\x99\x01",
       "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xa7\xe3\x81\x99\\x01\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"x \xef\xbf\xbd \xf0\x9f\x98\x80", "\"x \xef\xbf\xbd \xf0\x9f\x98\x80\""},
      {"euro\xe2\x82", R"("euro\xe2\x82")"},
      {"\xe2\x82"
       "abc",
       R"("\xe2\x82abc")"},
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"bad\xfe and \" \\ \x7f \xc2\xa0 \xf0\x9f\x98\x80",
       "\"bad\\xfe and \\\" \\\\ \\x7f \\u00a0 \xf0\x9f\x98\x80\""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(logText(c.input), c.expected);
  }
}

// Bytes that are looked for a word at a time: each must be found at any offset of a text of
// any length, short texts and the last bytes of long ones included, whether it forces quoting
// or only its escape inside quotes.
TEST(LogText, FindsSpecialBytesAtEveryOffsetOfTextsOfEveryLength) {
  struct ByteCase {
    char byte;
    std::optional<std::string_view> bare;  // none: the byte forces quoting
    std::string_view quoted;
  };
  const ByteCase cases[] = {
      {'\0', {}, R"(\x00)"},   {'\x1f', {}, R"(\x1f)"}, {' ', {}, " "},
      {'"', {}, R"(\")"},      {'=', {}, "="},          {'\xff', {}, R"(\xff)"},
      {'\x80', {}, R"(\x80)"}, {'\\', "\\", R"(\\)"},   {'\x7f', "\x7f", R"(\x7f)"},
      {'!', "!", "!"},         {'~', "~", "~"},         {'<', "<", "<"},
      {'#', "#", "#"},         {'>', ">", ">"},
  };
  constexpr std::size_t kMaxLength = 27;
  for (const ByteCase& c : cases) {
    for (std::size_t length = 1; length <= kMaxLength; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(c.byte))
                                        << " at " << at << " of " << length);
        std::string text(length, 'a');
        text[at] = c.byte;
        const std::string before(at, 'a');
        const std::string after(length - at - 1, 'a');
        if (c.bare) {
          EXPECT_EQ(logText(text), before + std::string(*c.bare) + after);
        } else {
          EXPECT_EQ(logText(text), '"' + before + std::string(c.quoted) + after + '"');
        }
        text.push_back(' ');
        EXPECT_EQ(logText(text), '"' + before + std::string(c.quoted) + after + " \"");
      }
    }
  }
}

// The text rule read plainly, a character at a time by the shared decoder and utf8proc, with
// none of the log's word-at-a-time scans, runs or slices.
std::string referenceLogText(std::string_view text) {
  const auto put_hex = [](std::string& out, char letter, std::uint32_t value, int digits) {
    out.push_back('\\');
    out.push_back(letter);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out.push_back("0123456789abcdef"[value >> shift & 0xF]);
  };
  bool quote = text.empty();
  std::string quoted;
  for (std::string_view rest = text; !rest.empty();) {
    const utf8::Decoded decoded = utf8::decode(rest);
    const char32_t c = decoded.code_point;
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    const bool printable = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
    if (!decoded.valid) {
      quote = true;
      put_hex(quoted, 'x', static_cast<std::uint8_t>(rest.front()), 2);
    } else if (c >= 0x80 && !printable) {
      quote = true;
      put_hex(quoted, c < 0x10000 ? 'u' : 'U', c, c < 0x10000 ? 4 : 8);
    } else if (c == '"' || c == '\\') {
      quote = quote || c == '"';
      quoted.append({'\\', static_cast<char>(c)});
    } else if (c >= 0x07 && c <= 0x0D) {
      quote = true;
      quoted.append({'\\', "abtnvfr"[c - 0x07]});
    } else if (c < 0x20 || c == 0x7F) {
      quote = quote || c < 0x20;
      put_hex(quoted, 'x', c, 2);
    } else {
      quote = quote || c == ' ' || c == '=' || c == utf8::kReplacement;
      quoted.append(rest.substr(0, decoded.length));
    }
    rest.remove_prefix(decoded.length);
  }
  return quote ? '"' + quoted + '"' : std::string(text);
}

// A text that the reader repaired holds runs of U+FFFD, which are passed over several at a
// time: a run must end exactly where another character breaks it, whatever the run's length
// and wherever the break falls, the character's form unchanged.
TEST(LogText, EndsARunOfReplacementCharactersAtTheCharacterThatBreaksIt) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  const TextCase breakers[] = {
      {"a", "a"},
      {"\n", R"(\n)"},
      {"\xff", R"(\xff)"},
      {"\xbd", R"(\xbd)"},
      {"\xef\xbf", R"(\xef\xbf)"},
      {"\xef\xbf\xbe", R"(\ufffe)"},
      {"\xef\xbf\xbc", "\xef\xbf\xbc"},
      {"\xee\xbf\xbd", R"(\ueffd)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  constexpr std::size_t kMaxRun = 26;
  for (const TextCase& breaker : breakers) {
    for (std::size_t run = 1; run <= kMaxRun; ++run) {
      for (std::size_t at = 0; at <= run; ++at) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(breaker.input))
                                        << " after " << at << " of " << run);
        std::string replacements;
        for (std::size_t i = 0; i < run; ++i) replacements.append(kReplacement);
        const std::string before = replacements.substr(0, 3 * at);
        const std::string after = replacements.substr(3 * at);
        EXPECT_EQ(logText(before + std::string(breaker.input) + after),
                  '"' + before + std::string(breaker.expected) + after + '"');
      }
    }
  }
}

// Sequences of two and three bytes are decoded by their bits rather than by the shared
// decoder: every first byte outside ASCII with every second byte, before a continuation byte
// at either end of its range and before one that is not, reads as the decoder reads it.
TEST(LogText, ReadsEveryShortSequenceAsTheSharedDecoderDoes) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (const char third : {'\x80', '\xbf', 'A'}) {
        const std::string text{'x', static_cast<char>(lead), static_cast<char>(second), third};
        ASSERT_EQ(logText(text), referenceLogText(text)) << testing::PrintToString(text);
        ASSERT_EQ(logText(text.substr(0, 3)), referenceLogText(text.substr(0, 3)))
            << testing::PrintToString(text.substr(0, 3));
      }
    }
  }
}

// Texts drawn at random, with a fixed seed, from pieces that each scan treats apart: short
// ones around the width of a word, and long ones of several slices, read as the plain reading
// of the rule reads them.
TEST(LogText, WritesRandomTextsAsThePlainReadingOfTheRuleDoes) {
  const std::string_view pieces[] = {
      "a",
      "plain text",
      "0123456789abcdefghij",
      " ",
      "=",
      "\"",
      "\\",
      "\n",
      "\x01",
      "\x7f",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xef\xbf\xbd",
      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef"
      "\xbf\xbd",
      "\xef\xbf\xbe",
      "\xef\xbf",
      "\xff",
      "\x80",
      "\xe2\x82",
      "\xc2\x85",
      "\xe2\x80\xa8",
      "\xed\xa0\x80",
      "\xe0\x81\x81",
      "\xc1\x81",
      "\xcd\xb8",
      "\xf3\xa0\x80\x81",
      "\xf4\x90\x80\x80",
  };
  std::mt19937 random(20240607);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> same_again(0, 3);
  const auto draw = [&](std::size_t size) {
    std::string text;
    std::size_t last = piece(random);
    while (text.size() < size) {
      // Pieces come in runs now and then, as a long text's characters often do.
      if (same_again(random) != 0) last = piece(random);
      text.append(pieces[last]);
    }
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = draw(std::uniform_int_distribution<std::size_t>(0, 40)(random));
    ASSERT_EQ(logText(text), referenceLogText(text)) << testing::PrintToString(text);
  }
  for (int round = 0; round < 40; ++round) {
    const std::string text =
        draw(std::uniform_int_distribution<std::size_t>(kLogTextSlice, 3 * kLogTextSlice)(random));
    SCOPED_TRACE(testing::Message() << "long text " << round);
    std::string line;
    const Attr attrs[] = {{"k", std::string_view(text)}};
    renderRecord(line, kInfo, "m", attrs);
    const std::string expected = referenceLogText(text);
    ASSERT_EQ(line, "INFO m k=" + expected);
    ASSERT_EQ(logText(text), expected);
  }
}

// A long quoted text is written a slice at a time; a slice is cut where no character spans
// the cut. Each character is tried across the first cut at every offset, among bytes that each
// end a run, so that the cut falls where the slice size puts it: among escapes, among invalid
// bytes, and among continuation bytes, where three in a row leave no character to keep whole.
TEST(RenderRecord, CutsALongTextIntoSlicesBetweenCharacters) {
  const std::string_view characters[] = {
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xef\xbf\xbd",
      "\xc2\x85",
      "\xe2\x80\xa8",
      "\xf3\xa0\x80\x81",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xed\xa0\x80",
      "\xff",
      "\x80\x80\x80\x80",
      "\n",
  };
  for (const char filler : {'\n', '\xff', '\x80'}) {
    for (const std::string_view character : characters) {
      for (std::size_t at = kLogTextSlice - 4; at <= kLogTextSlice + 1; ++at) {
        std::string text(at, filler);
        text.append(character);
        text.append(kLogTextSlice + 7, filler);
        SCOPED_TRACE(testing::Message()
                     << testing::PrintToString(std::string(character)) << " at " << at << " among "
                     << testing::PrintToString(std::string(1, filler)));
        std::string line;
        const Attr attrs[] = {{"k", std::string_view(text)}};
        renderRecord(line, kInfo, "m", attrs);
        ASSERT_EQ(line, "INFO m k=" + referenceLogText(text));
      }
    }
  }
}

// A text value of many kilobytes is written a slice at a time rather than in room made for
// the whole of it at its longest: it reads as the same text written in that room, each kind of
// character at the start, in the middle and at the end, among ASCII, other characters and
// invalid bytes.
TEST(RenderRecord, WritesALongTextAsItWritesAShortOne) {
  constexpr std::size_t kLong = 40 * 1024;
  const std::string_view characters[] = {
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xef\xbf\xbd",
      "\xff",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc2\x85",
      "\xe2\x80\xa8",
      "\"",
      "\xed\xa0\x80",
      "\x80\x80\x80\x80",
      " ",
      "\n",
      "\x7f",
      "\xef\xbf\xbd\x80",
      "\xef\xbf",
      "\xf3\xa0\x80\x81",
  };
  const std::string_view fillers[] = {"a", "\xc3\xa9", "\xef\xbf\xbd", "\xff"};
  for (const std::string_view filler : fillers) {
    for (const std::string_view character : characters) {
      for (const std::size_t at : {std::size_t{0}, kLong / 2 + 1, kLong}) {
        std::string text;
        while (text.size() < at) text.append(filler);
        text.append(character);
        while (text.size() < kLong) text.append(filler);
        SCOPED_TRACE(testing::Message()
                     << testing::PrintToString(std::string(character)) << " at " << at << " among "
                     << testing::PrintToString(std::string(filler)));
        std::string line;
        const Attr attrs[] = {{"k", std::string_view(text)}, {"n", std::uint64_t{7}}};
        renderRecord(line, kInfo, "m", attrs);
        ASSERT_EQ(line, "INFO m k=" + logText(text) + " n=7");
      }
    }
  }
}

struct RecordCase {
  int level;
  std::string_view message;
  std::vector<Attr> attrs;
  std::string_view expected;
};

TEST(RenderRecord, NamesLevelsFromTheNearestNamedLevelAtOrBelow) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "INFO"},
      {8, "ERROR"},
      {4, "WARN"},
      {-4, "DEBUG"},
      {1, "INFO+1"},
      {3, "INFO+3"},
      {5, "WARN+1"},
      {7, "WARN+3"},
      {9, "ERROR+1"},
      {100, "ERROR+92"},
      {-1, "DEBUG+3"},
      {-5, "DEBUG-1"},
      {-7, "DEBUG-3"},
      {std::numeric_limits<int>::max(), "ERROR+2147483639"},
      {std::numeric_limits<int>::min(), "DEBUG-2147483644"},
  };
  for (const auto& [level, name] : cases) {
    SCOPED_TRACE(level);
    std::string out;
    renderRecord(out, level, "m", {});
    EXPECT_EQ(out, std::string(name) + " m");
  }
}

TEST(RenderRecord, WritesMessageAsIsAndAttributesInOrder) {
  const RecordCase cases[] = {
      {kInfo,
       "Client",
       {{"iphash", std::uint64_t{2389468542}}, {"version", "1.2.0"sv}, {"model", "base"sv}},
       "INFO Client iphash=2389468542 version=1.2.0 model=base"},
      {kInfo,
       "Client",
       {{"iphash", std::uint64_t{0}}, {"version", ""sv}, {"model", ""sv}},
       R"(INFO Client iphash=0 version="" model="")"},
      {kInfo,
       "Client",
       {{"iphash", std::uint64_t{4294967295}}, {"version", "v 2"sv}, {"model", "a=b"sv}},
       R"(INFO Client iphash=4294967295 version="v 2" model="a=b")"},
      {kError,
       "Error reading version.txt",
       {{"error", ErrorText{"open version.txt: no such file or directory"}}},
       R"(ERROR Error reading version.txt error="open version.txt: no such file or directory")"},
      {kError,
       "Error reading body",
       {{"error", ErrorText{"EOF"}}},
       "ERROR Error reading body error=EOF"},
      {kInfo, "Starting server at :9999", {}, "INFO Starting server at :9999"},
      {kInfo, "", {}, "INFO "},
      {kInfo, "as \"is\"=\x01", {}, "INFO as \"is\"=\x01"},
      {kInfo,
       "",
       {{"\xfe", "\x80\x1f"sv}, {"\x01", ErrorText{"\xff"}}},
       R"(INFO  "\xfe"="\x80\x1f" "\x01"="\xff")"},
      {kWarn + 1,
       "m",
       {{"two words", std::uint64_t{18446744073709551615u}}, {"", ErrorText{""}}},
       R"(WARN+1 m "two words"=18446744073709551615 ""="")"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out = "before ";
    renderRecord(out, c.level, c.message, c.attrs);
    EXPECT_EQ(out, "before " + std::string(c.expected));
  }
}

TEST(RenderRecord, WritesUnsignedIntegersInDecimal) {
  std::vector<std::uint64_t> numbers = {std::numeric_limits<std::uint64_t>::max(),
                                        std::numeric_limits<std::uint32_t>::max()};
  // Each number of digits, at its ends and in between.
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits, power *= 10) {
    numbers.insert(numbers.end(), {power - 1, power, power + 1, power + power / 2});
  }
  for (const std::uint64_t number : numbers) {
    SCOPED_TRACE(number);
    const Attr attrs[] = {{"n", number}, {"next", "x"sv}};
    std::string out;
    renderRecord(out, kInfo, "m", attrs);
    EXPECT_EQ(out, "INFO m n=" + std::to_string(number) + " next=x");
  }
}

// Sets the process's time zone for one test and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(TimePrefix, WritesLocalTimeToTheSecond) {
  struct TimeCase {
    const char* zone;
    std::time_t time;
    std::string_view expected;
  };
  const TimeCase cases[] = {
      {"UTC", 1736933405, "2025/01/15 09:30:05 "},    {"UTC", 0, "1970/01/01 00:00:00 "},
      {"UTC", 1709208000, "2024/02/29 12:00:00 "},    {"UTC", -30610224001, "0999/12/31 23:59:59 "},
      {"UTC", 317000000000, "12015/05/01 11:33:20 "}, {"EST5", 0, "1969/12/31 19:00:00 "},
      {"EST5", 1736933405, "2025/01/15 04:30:05 "},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.time);
    const ScopedTimeZone zone(c.zone);
    std::string out = "x";
    appendTimePrefix(out, c.time);
    EXPECT_EQ(out, "x" + std::string(c.expected));
  }
}

// The read end of a pipe drained by a thread of its own, so that writers never block on a
// full pipe; `finish` closes the write end and returns all that arrived.
class PipeCapture {
 public:
  // A slow reader takes at most `chunk` bytes per read and pauses after each.
  explicit PipeCapture(std::size_t chunk = 4096,
                       std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this, chunk, pause] {
      std::vector<char> buffer(chunk);
      ssize_t n;
      while ((n = read(read_fd_, buffer.data(), buffer.size())) > 0) {
        captured_.append(buffer.data(), static_cast<std::size_t>(n));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  ~PipeCapture() {
    finish();
    close(read_fd_);
  }
  PipeCapture(const PipeCapture&) = delete;
  PipeCapture& operator=(const PipeCapture&) = delete;

  int writeFd() const { return write_fd_; }

  std::string finish() {
    if (write_fd_ >= 0) {
      close(write_fd_);
      write_fd_ = -1;
      reader_.join();
    }
    return captured_;
  }

 private:
  int read_fd_;
  int write_fd_;
  std::thread reader_;
  std::string captured_;
};

// Splits the output into lines that each keep their line feed; a last line without one
// stays as it is so that it shows in a failure.
std::vector<std::string> linesOf(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::size_t length = end == std::string_view::npos ? output.size() : end + 1;
    lines.emplace_back(output.substr(0, length));
    output.remove_prefix(length);
  }
  return lines;
}

constexpr std::size_t kPrefixLength = std::string_view("2025/01/15 09:30:05 ").size();

// Whether `text` starts with a time prefix: "YYYY/MM/DD hh:mm:ss " in digits.
bool startsWithTimePrefix(std::string_view text) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool matches = kShape[i] == '0' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                          : text[i] == kShape[i];
    if (!matches) return false;
  }
  return true;
}

// Checks that `line` is the time prefix followed by exactly `text`.
void expectLine(std::string_view line, std::string_view text) {
  ASSERT_TRUE(startsWithTimePrefix(line)) << line;
  EXPECT_EQ(line.substr(kPrefixLength), text);
}

TEST(Logger, WritesRecordsAndPlainLinesAsWholeLines) {
  PipeCapture capture;
  Logger logger(capture.writeFd());
  logger.record(kInfo, "Client", {{"iphash", std::uint64_t{7}}, {"version", ""sv}});
  logger.record(kDebug, "dropped");
  logger.record(kInfo - 1, "dropped too");
  logger.line("http: Accept error: too many open files; retrying in 5ms");
  logger.line("already ended\n");
  logger.record(kError, "Error reading body", {{"error", ErrorText{"line\nfeed"}}});
  logger.record(kInfo, "message ends\n");
  logger.line("");

  const std::vector<std::string> lines = linesOf(capture.finish());
  ASSERT_EQ(lines.size(), 6u);
  expectLine(lines[0], "INFO Client iphash=7 version=\"\"\n");
  expectLine(lines[1], "http: Accept error: too many open files; retrying in 5ms\n");
  expectLine(lines[2], "already ended\n");
  expectLine(lines[3], "ERROR Error reading body error=\"line\\nfeed\"\n");
  expectLine(lines[4], "INFO message ends\n");
  expectLine(lines[5], "\n");
}

// How a test thread groups its lines: each alone, or in LogBatches of a few lines, or of so
// many long lines that the batch passes 64 KiB and is written early.
enum class Grouping { kUnbatched, kSmallBatches, kLargeBatches };

int groupSize(Grouping grouping, int n) {
  switch (grouping) {
    case Grouping::kUnbatched:
      return 1;
    case Grouping::kSmallBatches:
      return 1 + n % 7;
    case Grouping::kLargeBatches:
      return 200;
  }
  return 1;
}

// Writes lines [0, count) with `write_one`, grouped as `grouping` says.
template <typename WriteOne>
void writeGrouped(Logger& logger, Grouping grouping, int count, WriteOne write_one) {
  for (int n = 0; n < count;) {
    std::optional<LogBatch> batch;
    if (grouping != Grouping::kUnbatched) batch.emplace(logger);
    for (const int end = std::min(n + groupSize(grouping, n), count); n < end; ++n) write_one(n);
  }
}

TEST(Logger, KeepsLinesOfConcurrentWritersWholeBatchedOrNot) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  PipeCapture capture;
  Logger logger(capture.writeFd());
  auto grouping = [](int thread) { return static_cast<Grouping>(thread % 3); };
  // Every sixteenth line is longer than a pipe takes in one atomic write.
  auto padding = [](int thread, int n) {
    return std::string(n % 16 == 0 ? 6000 : 40, char('a' + thread));
  };
  auto expectedText = [&padding](int thread, int n) {
    const std::string fields = "thread=" + std::to_string(thread) + " n=" + std::to_string(n) +
                               " pad=" + padding(thread, n);
    return (n % 2 == 0 ? "INFO Load " : "plain ") + fields + "\n";
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      writeGrouped(logger, grouping(t), kLinesPerThread, [&](int n) {
        const std::string pad = padding(t, n);
        if (n % 2 == 0) {
          logger.record(kInfo, "Load",
                        {{"thread", std::uint64_t(t)}, {"n", std::uint64_t(n)}, {"pad", pad}});
        } else {
          logger.line("plain thread=" + std::to_string(t) + " n=" + std::to_string(n) +
                      " pad=" + pad);
        }
      });
    });
  }
  for (std::thread& writer : writers) writer.join();

  const std::vector<std::string> lines = linesOf(capture.finish());
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLinesPerThread});
  std::map<int, int> next_of_thread;
  for (const std::string& line : lines) {
    ASSERT_TRUE(startsWithTimePrefix(line)) << line.substr(0, 200);
    const std::string_view text = std::string_view(line).substr(kPrefixLength);
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(text.data(), "%*[^=]=%d n=%d", &t, &n), 2) << line.substr(0, 200);
    // Each writer's lines arrive whole, once each and in the order it wrote them.
    EXPECT_EQ(n, next_of_thread[t]++);
    EXPECT_EQ(text, expectedText(t, n));
  }
}

// A socket pair that keeps the bounds of each write: every read takes exactly what one
// write(2) or writev(2) carried.
class WriteRecorder {
 public:
  WriteRecorder() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) {
      ADD_FAILURE() << "socketpair failed";
    }
    const int size = 1 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~WriteRecorder() {
    close(fds_[0]);
    close(fds_[1]);
  }
  WriteRecorder(const WriteRecorder&) = delete;
  WriteRecorder& operator=(const WriteRecorder&) = delete;

  int writeFd() const { return fds_[0]; }

  // The writes made so far, one string each.
  std::vector<std::string> writes() {
    std::vector<std::string> taken;
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = recv(fds_[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
      taken.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    return taken;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The texts of the lines in `bytes`, each checked for its time prefix and line feed.
std::vector<std::string> textsOf(std::string_view bytes) {
  std::vector<std::string> texts;
  for (const std::string& line : linesOf(bytes)) {
    EXPECT_TRUE(startsWithTimePrefix(line) && line.ends_with('\n')) << line;
    texts.push_back(line.substr(kPrefixLength, line.size() - kPrefixLength - 1));
  }
  return texts;
}

using Texts = std::vector<std::string>;

// The lines of each write, in order.
std::vector<Texts> linesPerWrite(WriteRecorder& recorder) {
  std::vector<Texts> per_write;
  for (const std::string& bytes : recorder.writes()) per_write.push_back(textsOf(bytes));
  return per_write;
}

TEST(LogBatch, WritesItsLinesTogetherWhenFlushedOrClosedAndNotBefore) {
  WriteRecorder recorder;
  Logger logger(recorder.writeFd());
  logger.line("alone");
  logger.record(kInfo, "alone too");
  EXPECT_EQ(linesPerWrite(recorder), (std::vector<Texts>{{"alone"}, {"INFO alone too"}}));
  {
    LogBatch batch(logger);
    logger.record(kInfo, "Client", {{"n", std::uint64_t{1}}});
    logger.line("plain 2");
    logger.record(kDebug, "dropped");
    EXPECT_TRUE(recorder.writes().empty()) << "a batch is written only when it is flushed";
    batch.flush();
    batch.flush();  // nothing new: no write
    logger.record(kError, "Error reading body", {{"error", ErrorText{"3"}}});
    logger.line("plain 4\n");
  }
  logger.line("after");
  EXPECT_EQ(linesPerWrite(recorder),
            (std::vector<Texts>{{"INFO Client n=1", "plain 2"},
                                {"ERROR Error reading body error=3", "plain 4"},
                                {"after"}}));
}

TEST(LogBatch, KeepsTheOrderOfEveryLoggerWhenBatchesNest) {
  WriteRecorder first_recorder;
  WriteRecorder second_recorder;
  Logger first(first_recorder.writeFd());
  Logger second(second_recorder.writeFd());
  {
    LogBatch outer(first);
    first.line("1");
    first.line("2");
    // A line of another logger goes out at once, after the lines gathered before it.
    second.line("other a");
    first.line("3");
    {
      LogBatch inner(first);  // writes 3, which the outer batch gathered
      first.line("4");
      first.line("5");
      {
        LogBatch nested_other(second);  // writes nothing of `first`'s: 4 and 5 go first
        second.line("other b");
        second.line("other c");
      }
      first.line("6");
    }
    first.line("7");
    EXPECT_EQ(linesPerWrite(first_recorder),
              (std::vector<Texts>{{"1", "2"}, {"3"}, {"4", "5"}, {"6"}}));
  }
  EXPECT_EQ(linesPerWrite(first_recorder), (std::vector<Texts>{{"7"}}));
  EXPECT_EQ(linesPerWrite(second_recorder),
            (std::vector<Texts>{{"other a"}, {"other b", "other c"}}));
}

TEST(LogBatch, WritesEarlyOnceItHolds64KiB) {
  WriteRecorder recorder;
  Logger logger(recorder.writeFd());
  constexpr int kLines = 1000;
  const std::string padding(100, 'p');
  {
    LogBatch batch(logger);
    for (int n = 0; n < kLines; ++n) logger.line(std::to_string(n) + padding);
  }
  const std::vector<std::string> writes = recorder.writes();
  ASSERT_GE(writes.size(), 2u);
  int next = 0;
  for (const std::string& bytes : writes) {
    EXPECT_LE(bytes.size(), 64 * 1024 + kPrefixLength + 110) << "a batch is bounded";
    for (const std::string& text : textsOf(bytes))
      EXPECT_EQ(text, std::to_string(next++) + padding);
  }
  EXPECT_EQ(next, kLines);
}

TEST(Logger, WaitsForAFullNonBlockingDestinationRatherThanDroppingLines) {
  // The pipe holds one page and is drained a little at a time, so that most writes, of lines
  // and of batches longer than the pipe, stop part-way and go on where they stopped.
  PipeCapture capture(1000, std::chrono::microseconds(200));
  fcntl(capture.writeFd(), F_SETPIPE_SZ, 4096);
  fcntl(capture.writeFd(), F_SETFL, fcntl(capture.writeFd(), F_GETFL) | O_NONBLOCK);
  Logger logger(capture.writeFd());
  constexpr int kLines = 600;
  auto text = [](int n) { return std::to_string(n) + std::string(n % 10 == 0 ? 5000 : 200, 'p'); };
  for (const Grouping grouping : {Grouping::kUnbatched, Grouping::kSmallBatches}) {
    writeGrouped(logger, grouping, kLines, [&](int n) { logger.line(text(n)); });
  }
  const std::vector<std::string> lines = linesOf(capture.finish());
  ASSERT_EQ(lines.size(), std::size_t(2 * kLines));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    expectLine(lines[i], text(static_cast<int>(i) % kLines) + "\n");
  }
}

// A destination that fails every write: a pipe whose reader has gone (EPIPE) or a descriptor
// that is closed (EBADF).
enum class Failure { kBrokenPipe, kClosed };

// Makes `fd` a descriptor whose writes fail as `failure` says.
void breakDestination(int fd, Failure failure) {
  if (failure == Failure::kClosed) {
    close(fd);
    return;
  }
  int broken[2];
  ASSERT_EQ(pipe(broken), 0);
  close(broken[0]);
  ASSERT_EQ(dup2(broken[1], fd), fd);
  close(broken[1]);
}

TEST(Logger, LosesTheLinesOfAFailedWriteAndCarriesOn) {
  const auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  for (const Failure failure : {Failure::kBrokenPipe, Failure::kClosed}) {
    for (const Grouping grouping : {Grouping::kUnbatched, Grouping::kSmallBatches}) {
      SCOPED_TRACE(::testing::Message()
                   << "failure " << int(failure) << ", grouping " << int(grouping));
      // Made first, so that a closed descriptor's number stays free until it is led here.
      PipeCapture capture;
      // A descriptor number of our own, which the failure takes over.
      const int fd = dup(STDERR_FILENO);
      ASSERT_GE(fd, 0);
      breakDestination(fd, failure);
      Logger logger(fd);
      writeGrouped(logger, grouping, 10, [&](int n) {
        logger.record(kError, "lost", {{"n", std::uint64_t(n)}});
      });

      // The logger's descriptor now leads to a working pipe: only later lines arrive, and
      // whole, as nothing of the lost ones was written.
      ASSERT_EQ(dup2(capture.writeFd(), fd), fd);
      writeGrouped(logger, grouping, 3,
                   [&](int n) { logger.line("arrives " + std::to_string(n)); });
      close(fd);
      const std::vector<std::string> lines = linesOf(capture.finish());
      ASSERT_EQ(lines.size(), 3u);
      for (int n = 0; n < 3; ++n)
        expectLine(lines[std::size_t(n)], "arrives " + std::to_string(n) + "\n");
    }
  }
  std::signal(SIGPIPE, previous_handler);
}

// Whether `line` (with no line feed) is a part of `<a time prefix>text` cut short.
bool isFragmentOf(std::string_view line, std::string_view text) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  const std::size_t in_prefix = std::min(line.size(), kShape.size());
  for (std::size_t i = 0; i < in_prefix; ++i) {
    const bool fits = kShape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                       : line[i] == kShape[i];
    if (!fits) return false;
  }
  const std::string_view rest = line.substr(in_prefix);
  return rest.size() < text.size() && text.starts_with(rest);
}

// Record n's padding: lengths that vary, so that a full destination cuts a line rather than
// stopping between two.
std::string fillerPadding(int n) { return std::string(std::size_t(20 + n * 37 % 150), 'f'); }

std::string fillerText(int n) {
  return "INFO Fill n=" + std::to_string(n) + " pad=" + fillerPadding(n);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes records to the file at `path` through `fd` until the destination has been full for
// a while, calls `make_room`, and writes more. Every line of the file must then be a whole
// record or a lone fragment of the record that follows the last whole one, never a record
// glued onto a fragment; every record written after `make_room` arrives whole.
template <typename MakeRoom>
void checkLinesStayWholeWhenTheDestinationFills(int fd, const std::string& path,
                                                MakeRoom make_room) {
  constexpr int kWhileFull = 600;  // well past what fits
  constexpr int kAfterRoom = 40;
  {
    Logger logger(fd);
    auto write_one = [&logger](int n) {
      const std::string padding = fillerPadding(n);
      logger.record(kInfo, "Fill", {{"n", std::uint64_t(n)}, {"pad", padding}});
    };
    writeGrouped(logger, Grouping::kSmallBatches, kWhileFull, write_one);
    make_room();
    for (int n = kWhileFull; n < kWhileFull + kAfterRoom; ++n) {
      std::optional<LogBatch> batch;
      if (n % 2 == 0) batch.emplace(logger);
      write_one(n);
    }
  }
  const std::string content = readWhole(path);
  ASSERT_TRUE(content.ends_with('\n'));
  int fragments = 0;
  int next = 0;  // the record after the last whole one
  std::vector<int> after_room;
  std::size_t begin = 0;
  for (std::size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view line = std::string_view(content).substr(begin, end - begin);
    int n = -1;
    if (startsWithTimePrefix(line) &&
        std::sscanf(line.data() + kPrefixLength, "INFO Fill n=%d", &n) == 1 &&
        line.substr(kPrefixLength) == fillerText(n)) {
      EXPECT_GE(n, next) << "records arrive in order";
      next = n + 1;
      if (n >= kWhileFull) after_room.push_back(n);
      continue;
    }
    EXPECT_TRUE(isFragmentOf(line, fillerText(next)))
        << "neither a whole record nor a fragment of record " << next << ": " << line;
    ++fragments;
  }
  EXPECT_GE(fragments, 1) << "the destination never cut a line short: the test proves nothing";
  std::vector<int> expected_after(kAfterRoom);
  for (int i = 0; i < kAfterRoom; ++i) expected_after[std::size_t(i)] = kWhileFull + i;
  EXPECT_EQ(after_room, expected_after);
}

TEST(Logger, StartsAFreshLineAfterAFullFilesystemCutOneShort) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to mount a small tmpfs in a private mount namespace";
  if (unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  std::string directory =
      (std::filesystem::temp_directory_path() / "telemetry-log-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  ASSERT_EQ(mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  // Another file takes half the room, so that removing it makes room again.
  const std::string filler = directory + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(32 * 1024, 'x');
  const std::string path = directory + "/stderr.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  checkLinesStayWholeWhenTheDestinationFills(fd, path, [&] { std::filesystem::remove(filler); });
  close(fd);
  umount(directory.c_str());
  rmdir(directory.c_str());
}

TEST(Logger, StartsAFreshLineAfterTheFileSizeLimitCutOneShort) {
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  char path[] = "/tmp/telemetry-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const rlimit limit{32 * 1024, previous_limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  checkLinesStayWholeWhenTheDestinationFills(fd, path,
                                             [&] { setrlimit(RLIMIT_FSIZE, &previous_limit); });
  setrlimit(RLIMIT_FSIZE, &previous_limit);
  close(fd);
  unlink(path);
  std::signal(SIGXFSZ, previous_handler);
}

// A file that an earlier process left part-way through a line (killed while the kernel had
// taken only part of a write): the first line written begins with a line feed, so that the
// fragment stays a line of its own; a file that ends between lines gets none.
TEST(Logger, StartsAFreshLineInAFileLeftPartWayThroughOne) {
  const struct {
    std::string_view before;
    std::string_view lead;
  } cases[] = {
      {"", ""},    {"2025/01/15 09:30:05 INFO Client iphash=1 version=1.0 model=m\n", ""},
      {"\n", ""},  {"2025/01/15 09:30:05 INFO Client iphash=1 vers", "\n"},
      {"x", "\n"}, {"whole\r", "\n"},
  };
  // Opened for writing only, as "2>>" opens it, and for reading too.
  for (const int access : {O_WRONLY, O_RDWR}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::string(c.before))
                                        << (access == O_WRONLY ? " write-only" : " read-write"));
      char path[] = "/tmp/telemetry-log-XXXXXX";
      const int created = mkstemp(path);
      ASSERT_GE(created, 0);
      ASSERT_EQ(write(created, c.before.data(), c.before.size()), ssize_t(c.before.size()));
      close(created);
      const int fd = open(path, access | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      {
        Logger logger(fd);
        logger.record(kInfo, "Starting server at http://localhost:9999");
        logger.line("second");
      }
      close(fd);
      const std::string content = readWhole(path);
      unlink(path);
      const std::string earlier = std::string(c.before) + std::string(c.lead);
      ASSERT_TRUE(content.starts_with(earlier)) << content;
      const std::vector<std::string> lines = linesOf(content.substr(earlier.size()));
      ASSERT_EQ(lines.size(), 2u) << content;
      expectLine(lines[0], "INFO Starting server at http://localhost:9999\n");
      expectLine(lines[1], "second\n");
    }
  }
}

}  // namespace
}  // namespace telemetry
