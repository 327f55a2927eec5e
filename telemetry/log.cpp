#include "telemetry/log.hpp"

#include <poll.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

// A set of ASCII bytes that ends a run of bytes copied as they are: every byte below
// `lowest_plain`, every byte in `stops` and every byte from 0x80 up (which needs decoding).
struct RunStops {
  std::uint8_t lowest_plain;  // at most 0x80
  std::array<std::uint8_t, 3> stops;
};

// Bytes that force quoting: controls, blank, '"', '='. Backslash and delete do not.
constexpr RunStops kBareStops{0x21, {'"', '=', '='}};
// Bytes that the quoted form escapes: controls, '"', '\\', delete.
constexpr RunStops kQuotedStops{0x20, {'"', '\\', 0x7F}};

constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

constexpr std::uint64_t everyByte(std::uint8_t b) { return kLowBits * b; }

// Nonzero iff some byte of `word` is below `n` (n at most 0x80). A borrow can only mark bytes
// above the lowest such byte, so the test as a whole is exact.
constexpr std::uint64_t anyByteBelow(std::uint64_t word, std::uint8_t n) {
  return (word - everyByte(n)) & ~word & kHighBits;
}

constexpr std::uint64_t anyByteEqual(std::uint64_t word, std::uint8_t b) {
  return anyByteBelow(word ^ everyByte(b), 1);
}

constexpr bool wordHasStop(std::uint64_t word, const RunStops& set) {
  std::uint64_t hits = (word & kHighBits) | anyByteBelow(word, set.lowest_plain);
  for (const std::uint8_t stop : set.stops) hits |= anyByteEqual(word, stop);
  return hits != 0;
}

constexpr bool isStop(std::uint8_t b, const RunStops& set) {
  if (b < set.lowest_plain || b >= 0x80) return true;
  for (const std::uint8_t stop : set.stops) {
    if (b == stop) return true;
  }
  return false;
}

// Length of the leading run of `text` without a stop byte: eight bytes at a time, then the
// last few (or the word holding the stop) one by one.
std::size_t runLength(std::string_view text, const RunStops& set) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (wordHasStop(word, set)) break;
  }
  while (i < text.size() && !isStop(static_cast<std::uint8_t>(text[i]), set)) ++i;
  return i;
}

// A letter, mark, number, punctuation mark or symbol. White space, controls, format
// characters, surrogates, private use and unassigned code points are not printable.
bool isPrintable(char32_t code_point) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Whether a character outside ASCII may stand in a bare text: valid, printable and not U+FFFD
// (which would hide that the text held invalid bytes).
bool isBareNonAscii(const utf8::Decoded& decoded) {
  return decoded.valid && decoded.code_point != utf8::kReplacement &&
         isPrintable(decoded.code_point);
}

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  while (true) {
    text.remove_prefix(runLength(text, kBareStops));
    if (text.empty()) return false;
    if (static_cast<std::uint8_t>(text.front()) < 0x80) return true;
    const utf8::Decoded decoded = utf8::decode(text);
    if (!isBareNonAscii(decoded)) return true;
    text.remove_prefix(decoded.length);
  }
}

void appendHex(std::string& out, std::string_view escape, std::uint32_t value, int digits) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  out.append(escape);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[value >> shift & 0xF]);
  }
}

// The quoted form of one ASCII byte:
//   double quote -> \"
//   backslash -> two backslashes
//   0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D -> \a \b \t \n \v \f \r
//   other bytes below 0x20, and 0x7F -> \xNN
//   any other byte -> itself
void appendQuotedAscii(std::string& out, std::uint8_t b) {
  constexpr std::string_view kControlLetters = "abtnvfr";
  if (b == '"' || b == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(b));
  } else if (b >= 0x07 && b <= 0x0D) {
    out.push_back('\\');
    out.push_back(kControlLetters[b - 0x07]);
  } else if (b < 0x20 || b == 0x7F) {
    appendHex(out, "\\x", b, 2);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

// Appends the quoted form of the character at the front of `text` (not empty) and returns how
// many bytes it took. Outside ASCII:
//   each byte of an invalid sequence -> \xNN
//   a printable character (U+FFFD included) -> itself
//   any other character -> \uXXXX below U+10000, \UXXXXXXXX from U+10000
std::size_t appendQuotedChar(std::string& out, std::string_view text) {
  const auto lead = static_cast<std::uint8_t>(text.front());
  if (lead < 0x80) {
    appendQuotedAscii(out, lead);
    return 1;
  }
  const utf8::Decoded decoded = utf8::decode(text);
  if (!decoded.valid) {
    appendHex(out, "\\x", lead, 2);
  } else if (isPrintable(decoded.code_point)) {
    out.append(text.substr(0, decoded.length));
  } else if (decoded.code_point < 0x10000) {
    appendHex(out, "\\u", decoded.code_point, 4);
  } else {
    appendHex(out, "\\U", decoded.code_point, 8);
  }
  return decoded.length;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (true) {
    const std::size_t run = runLength(text, kQuotedStops);
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    text.remove_prefix(appendQuotedChar(out, text));
  }
  out.push_back('"');
}

template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
  std::array<char, std::numeric_limits<Integer>::digits10 + 2> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

struct NamedLevel {
  int level;
  std::string_view name;
};

// Highest first: a level takes the name of the nearest named level at or below it.
constexpr std::array<NamedLevel, 4> kNamedLevels{{
    {kError, "ERROR"},
    {kWarn, "WARN"},
    {kInfo, "INFO"},
    {kDebug, "DEBUG"},
}};

// The level's name, with the signed distance from the named level when it is not zero: INFO,
// INFO+2, WARN, ERROR+1; everything below DEBUG counts down from it (DEBUG-3).
void appendLevelName(std::string& out, int level) {
  NamedLevel base = kNamedLevels.back();
  for (const NamedLevel& named : kNamedLevels) {
    if (level >= named.level) {
      base = named;
      break;
    }
  }
  out.append(base.name);
  // No overflow: the difference lies between INT_MIN - kDebug and INT_MAX - kError.
  const int offset = level - base.level;
  if (offset > 0) out.push_back('+');
  if (offset != 0) appendDecimal(out, offset);
}

struct AttrValueWriter {
  std::string& out;
  void operator()(std::string_view text) const { appendLogText(out, text); }
  void operator()(std::uint64_t number) const { appendDecimal(out, number); }
  void operator()(ErrorText error) const { appendLogText(out, error.text); }
};

void appendPadded(std::string& out, long long value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  const auto length = static_cast<int>(end - digits.data());
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits.data(), end);
}

// The time prefix of the current second, formatted once per second per thread: the log is
// written on every request, and formatting local time costs far more than the rest of a line.
std::string_view currentTimePrefix() {
  thread_local std::time_t cached_second = std::numeric_limits<std::time_t>::min();
  thread_local std::string cached_prefix;
  timespec now{};
  // The coarse clock is read without a system call; its few milliseconds of lag do not show
  // in a prefix to the second.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cached_second) {
    cached_prefix.clear();
    appendTimePrefix(cached_prefix, now.tv_sec);
    cached_second = now.tv_sec;
  }
  return cached_prefix;
}

// Line buffers are kept per thread so that a line costs no allocation; one that an unusually
// long line grew is given back rather than held for the life of the thread.
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

void releaseIfLarge(std::string& buffer) {
  if (buffer.capacity() > kMaxKeptBuffer) std::string().swap(buffer);
}

// Writes all of `bytes`, going on after a partial write or an interrupted call. Any other
// failure drops the rest: the log has nowhere to report its own failures.
// Writes all of `bytes`, waiting while a non-blocking descriptor is full: a slow reader slows
// the writers down rather than losing lines. Any other failure loses the rest of the line.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void appendLogText(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    appendQuoted(out, text);
  } else {
    out.append(text);
  }
}

void renderRecord(std::string& out, int level, std::string_view message,
                  std::span<const Attr> attrs) {
  appendLevelName(out, level);
  out.push_back(' ');
  out.append(message);
  for (const Attr& attr : attrs) {
    out.push_back(' ');
    appendLogText(out, attr.key);
    out.push_back('=');
    std::visit(AttrValueWriter{out}, attr.value);
  }
}

void appendTimePrefix(std::string& out, std::time_t now) {
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    // A time whose year does not fit the calendar: all fields zero rather than a wrong date.
    local = std::tm{};
    local.tm_year = -1900;
    local.tm_mon = -1;
  }
  appendPadded(out, local.tm_year + 1900LL, 4);
  out.push_back('/');
  appendPadded(out, local.tm_mon + 1, 2);
  out.push_back('/');
  appendPadded(out, local.tm_mday, 2);
  out.push_back(' ');
  appendPadded(out, local.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, local.tm_min, 2);
  out.push_back(':');
  appendPadded(out, local.tm_sec, 2);
  out.push_back(' ');
}

namespace {

// Tells the processor that this is a spin-wait, so it yields to the sibling thread.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void LineLock::lock() {
  constexpr int kSpins = 4000;
  for (int i = 0; i < kSpins; ++i) {
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      return;
    }
    relax();
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
}

void LineLock::unlock() {
  if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

void Logger::record(int level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level < kInfo) return;
  thread_local std::string text;
  text.clear();
  renderRecord(text, level, message, attrs);
  writeLine(text);
  releaseIfLarge(text);
}

void Logger::line(std::string_view text) { writeLine(text); }

void Logger::writeLine(std::string_view text) {
  thread_local std::string whole_line;
  whole_line.clear();
  whole_line.append(currentTimePrefix());
  whole_line.append(text);
  if (!text.ends_with('\n')) whole_line.push_back('\n');
  {
    const std::lock_guard lock(mutex_);
    writeAll(fd_, whole_line);
  }
  releaseIfLarge(whole_line);
}

Logger& processLogger() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace telemetry
