#include "telemetry/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  PipeCapture() {
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(read_fd_, buffer, sizeof buffer)) > 0)
        captured_.append(buffer, static_cast<std::size_t>(n));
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

TEST(Logger, KeepsLinesOfConcurrentWritersWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  PipeCapture capture;
  Logger logger(capture.writeFd());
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
    writers.emplace_back([&logger, &padding, t] {
      for (int n = 0; n < kLinesPerThread; ++n) {
        const std::string pad = padding(t, n);
        if (n % 2 == 0) {
          logger.record(kInfo, "Load",
                        {{"thread", std::uint64_t(t)}, {"n", std::uint64_t(n)}, {"pad", pad}});
        } else {
          logger.line("plain thread=" + std::to_string(t) + " n=" + std::to_string(n) +
                      " pad=" + pad);
        }
      }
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
    // Each writer's lines arrive whole and in the order it wrote them.
    EXPECT_EQ(n, next_of_thread[t]++);
    EXPECT_EQ(text, expectedText(t, n));
  }
}

TEST(Logger, WaitsForAFullNonBlockingDestinationRatherThanDroppingLines) {
  PipeCapture capture;
  fcntl(capture.writeFd(), F_SETPIPE_SZ, 4096);
  fcntl(capture.writeFd(), F_SETFL, fcntl(capture.writeFd(), F_GETFL) | O_NONBLOCK);
  Logger logger(capture.writeFd());
  constexpr int kLines = 3000;
  const std::string padding(200, 'p');
  for (int i = 0; i < kLines; ++i) logger.line(std::to_string(i) + padding);
  const std::vector<std::string> lines = linesOf(capture.finish());
  ASSERT_EQ(lines.size(), std::size_t(kLines));
  for (int i = 0; i < kLines; ++i) {
    expectLine(lines[std::size_t(i)], std::to_string(i) + padding + "\n");
  }
}

TEST(Logger, LosesTheLineWhenTheWriteFailsAndCarriesOn) {
  const auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  int broken[2];
  ASSERT_EQ(pipe(broken), 0);
  close(broken[0]);
  Logger logger(broken[1]);
  logger.line("lost to a broken pipe");
  logger.record(kError, "lost too", {{"error", ErrorText{"x"}}});

  // The logger's descriptor now leads to a working pipe: only later lines arrive.
  PipeCapture capture;
  ASSERT_EQ(dup2(capture.writeFd(), broken[1]), broken[1]);
  logger.line("arrives");
  close(broken[1]);
  const std::vector<std::string> lines = linesOf(capture.finish());
  std::signal(SIGPIPE, previous_handler);
  ASSERT_EQ(lines.size(), 1u);
  expectLine(lines[0], "arrives\n");
}

}  // namespace
}  // namespace telemetry
