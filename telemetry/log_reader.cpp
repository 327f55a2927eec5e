#include "telemetry/log_reader.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "telemetry/byte_words.hpp"
#include "telemetry/log.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

// Bytes that end a bare text: controls, blank, '"' and '=' force quoting, so a bare text never
// holds one. Bytes from 0x80 up do not end it but call for a closer look.
constexpr std::array<bool, 256> kBareEnds = [] {
  std::array<bool, 256> ends{};
  for (int b = 0; b <= 0x20; ++b) ends[b] = true;
  ends['"'] = true;
  ends['='] = true;
  return ends;
}();

bool endsBare(char c) { return kBareEnds[static_cast<unsigned char>(c)]; }

// The rendering of a text, to compare a candidate against: what the logger writes is the one
// form that is read. Kept per thread so that the check costs no allocation.
std::string_view rendered(std::string_view text) {
  thread_local std::string out;
  out.clear();
  appendLogText(out, text);
  return out;
}

// Marks the bytes of `word` that end a bare text, and those from 0x80 up. The lowest mark is
// exact (see byte_words).
std::uint64_t bareMarks(std::uint64_t word) {
  return (word & byte_words::kHighBits) | byte_words::bytesBelow(word, 0x21) |
         byte_words::bytesEqual(word, '"') | byte_words::bytesEqual(word, '=');
}

// Length of the leading run of `input` of plain ASCII that does not end a bare text: eight
// bytes at a time while eight are left.
std::size_t plainRun(std::string_view input) {
  std::size_t at = 0;
  for (; at + 8 <= input.size(); at += 8) {
    if (const std::uint64_t marks = bareMarks(byte_words::load(input.data() + at))) {
      return at + byte_words::firstMarked(marks);
    }
  }
  while (at < input.size() && !endsBare(input[at]) &&
         static_cast<unsigned char>(input[at]) < 0x80) {
    ++at;
  }
  return at;
}

std::optional<LogTextRead> readBare(std::string_view input) {
  std::size_t end = plainRun(input);
  const bool ascii = end == input.size() || static_cast<unsigned char>(input[end]) < 0x80;
  while (end < input.size() && !endsBare(input[end])) ++end;
  const std::string_view text = input.substr(0, end);
  // Plain ASCII without an ending byte is always written bare; an empty text never is.
  if (text.empty() || (!ascii && rendered(text) != text)) return std::nullopt;
  return LogTextRead{text, end};
}

// The number that exactly `digits` digits in `base` at the front of `text` write.
std::optional<std::uint32_t> fixedDigits(std::string_view text, std::size_t digits, int base = 10) {
  if (text.size() < digits) return std::nullopt;
  const char* const end = text.data() + digits;
  std::uint32_t value = 0;
  const auto [stop, failure] = std::from_chars(text.data(), end, value, base);
  if (failure != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Unescapes the escape after a backslash at the front of `escape` into `out`; gives how many
// bytes it took, or 0 when it is no escape of the quoted form:
//   \" \\ \a \b \t \n \v \f \r    the byte itself
//   \xNN                          the byte NN
//   \uNNNN, \UNNNNNNNN            the character, a scalar value, in UTF-8
std::size_t unescape(std::string_view escape, std::string& out) {
  if (escape.empty()) return 0;
  constexpr std::string_view kLetters = "\"\\abtnvfr";
  constexpr std::string_view kBytes = "\"\\\a\b\t\n\v\f\r";
  const char kind = escape.front();
  if (const std::size_t letter = kLetters.find(kind); letter != std::string_view::npos) {
    out.push_back(kBytes[letter]);
    return 1;
  }
  const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
  if (digits == 0) return 0;
  const std::optional<std::uint32_t> value = fixedDigits(escape.substr(1), digits, 16);
  if (!value) return 0;
  if (kind == 'x') {
    out.push_back(static_cast<char>(*value));
  } else {
    if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return 0;
    utf8::append(out, static_cast<char32_t>(*value));
  }
  return 1 + digits;
}

// Reads a quoted text at the front of `input`, which starts with '"'.
std::optional<LogTextRead> readQuoted(std::string_view input, std::string& scratch) {
  scratch.clear();
  std::size_t at = 1;
  while (true) {
    std::size_t run = at;
    while (run < input.size() && input[run] != '"' && input[run] != '\\') ++run;
    scratch.append(input.substr(at, run - at));
    if (run == input.size()) return std::nullopt;
    if (input[run] == '"') {
      at = run + 1;
      break;
    }
    const std::size_t taken = unescape(input.substr(run + 1), scratch);
    if (taken == 0) return std::nullopt;
    at = run + 1 + taken;
  }
  // Escapes that the writer would not have used, and characters that it would have escaped,
  // leave a text that reads but is not the logger's.
  if (rendered(scratch) != input.substr(0, at)) return std::nullopt;
  return LogTextRead{scratch, at};
}

// Reads "<field><separator>" at text[at]; advances `at` past both.
std::optional<std::uint8_t> field(std::string_view text, std::size_t& at, char separator) {
  const std::optional<std::uint32_t> value = fixedDigits(text.substr(at), 2);
  if (!value || at + 2 >= text.size() || text[at + 2] != separator) return std::nullopt;
  at += 3;
  return static_cast<std::uint8_t>(*value);
}

bool isLeapYear(std::uint64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The days of `month` (1 to 12) of `year` in the Gregorian calendar, which local time uses.
unsigned daysInMonth(std::uint64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The iphash: decimal digits without leading zeros, up to 4294967295.
std::optional<std::uint32_t> readHash(std::string_view text, std::size_t& length) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < text.size() && i <= 10 && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == 0 || i > 10 || value > 0xFFFFFFFFu || (i > 1 && text[0] == '0')) return std::nullopt;
  length = i;
  return static_cast<std::uint32_t>(value);
}

struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  // Takes `literal` when the text goes on with it. Its length is known when compiling, so the
  // comparison is a few loads rather than a call.
  template <std::size_t kSize>
  bool take(const char (&literal)[kSize]) {
    constexpr std::size_t kLength = kSize - 1;
    if (text.size() - at < kLength || std::memcmp(text.data() + at, literal, kLength) != 0) {
      return false;
    }
    at += kLength;
    return true;
  }
  std::string_view rest() const { return text.substr(at); }
};

// Whether `line` starts with `prefix`, which is not empty. A prefix of a four-digit year, as
// they all are, is compared with a length known when compiling.
bool sharesPrefix(std::string_view line, std::string_view prefix) {
  constexpr std::size_t kUsualLength = std::string_view("2026/12/21 09:38:12 ").size();
  if (prefix.size() == kUsualLength) {
    return line.size() >= kUsualLength &&
           std::memcmp(line.data(), prefix.data(), kUsualLength) == 0;
  }
  return line.starts_with(prefix);
}

// Reads the attributes of a "Client" record, after "INFO Client ", into `client`; gives why it
// is malformed, or nullptr.
const char* readClient(Cursor cursor, LineScratch& scratch, ClientFields& client) {
  if (!cursor.take("iphash=")) return "\"Client\" record without iphash";
  std::size_t hash_length = 0;
  const std::optional<std::uint32_t> hash = readHash(cursor.rest(), hash_length);
  if (!hash) return "iphash is not a 32-bit decimal";
  client.iphash = *hash;
  cursor.at += hash_length;
  if (!cursor.take(" version=")) return "\"Client\" record without version";
  const std::optional<LogTextRead> version = readLogText(cursor.rest(), scratch.version);
  if (!version) return "version is not a text as the log writes it";
  client.version = version->value;
  cursor.at += version->length;
  if (!cursor.take(" model=")) return "\"Client\" record without model";
  const std::optional<LogTextRead> model = readLogText(cursor.rest(), scratch.model);
  if (!model) return "model is not a text as the log writes it";
  client.model = model->value;
  if (model->length != cursor.rest().size()) return "text after the model";
  return nullptr;
}

}  // namespace

std::optional<LogTextRead> readLogText(std::string_view input, std::string& scratch) {
  if (!input.empty() && input.front() == '"') return readQuoted(input, scratch);
  return readBare(input);
}

std::optional<std::size_t> readTimePrefix(std::string_view line, LogTime& time) {
  std::size_t year_digits = 0;
  std::uint64_t year = 0;
  while (year_digits < line.size() && line[year_digits] >= '0' && line[year_digits] <= '9') {
    year = year * 10 + static_cast<std::uint64_t>(line[year_digits] - '0');
    if (year > 0xFFFFFFFFu) return std::nullopt;
    ++year_digits;
  }
  if (year_digits < 4 || year_digits >= line.size() || line[year_digits] != '/') {
    return std::nullopt;
  }
  std::size_t at = year_digits + 1;
  const auto month = field(line, at, '/');
  const auto day = month ? field(line, at, ' ') : std::nullopt;
  const auto hour = day ? field(line, at, ':') : std::nullopt;
  const auto minute = hour ? field(line, at, ':') : std::nullopt;
  const auto second = minute ? field(line, at, ' ') : std::nullopt;
  if (!second || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(year, *month) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  time = {static_cast<std::uint32_t>(year), *month, *day, *hour, *minute, *second};
  return at;
}

LogLineRead readLogLine(std::string_view line, LineScratch& scratch) {
  // One result, filled in place: it is returned without a copy.
  LogLineRead read;
  std::size_t prefix = scratch.prefix.size();
  if (prefix > 0 && sharesPrefix(line, scratch.prefix)) {
    read.time = scratch.time;
  } else {
    const std::optional<std::size_t> taken = readTimePrefix(line, read.time);
    if (!taken) {
      read.problem = "no time prefix";
      return read;
    }
    prefix = *taken;
    scratch.prefix.assign(line.substr(0, prefix));
    scratch.time = read.time;
  }
  Cursor cursor{line, prefix};
  if (!cursor.take("INFO Client ")) {
    read.kind = LogLineRead::kOther;
    return read;
  }
  read.problem = readClient(cursor, scratch, read.client);
  read.kind = read.problem == nullptr ? LogLineRead::kClient : LogLineRead::kMalformed;
  return read;
}

}  // namespace telemetry
