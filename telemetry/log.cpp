#include "telemetry/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "telemetry/byte_words.hpp"
#include "telemetry/large_buffers.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

// A set of ASCII bytes that ends a run of bytes copied as they are: every byte below
// `lowest_plain`, every byte in `stops` and every byte from 0x80 up (which needs decoding). It
// is tested eight bytes at a time in a word, and one byte at a time by a table built from the
// same definition.
class RunStops {
 public:
  constexpr RunStops(std::uint8_t lowest_plain, std::array<std::uint8_t, 3> stops)
      : lowest_plain_(lowest_plain), stops_(stops) {
    for (std::size_t b = 0; b < table_.size(); ++b)
      table_[b] = isStop(static_cast<std::uint8_t>(b));
  }

  bool contains(char c) const { return table_[static_cast<std::uint8_t>(c)]; }

  // A high bit in each byte of `word` that is a stop; bytes above the lowest such byte may be
  // marked falsely (a borrow only runs upwards), so only the lowest mark is exact.
  std::uint64_t stopMarks(std::uint64_t word) const {
    std::uint64_t marks =
        (word & byte_words::kHighBits) | byte_words::bytesBelow(word, lowest_plain_);
    for (const std::uint8_t stop : stops_) marks |= byte_words::bytesEqual(word, stop);
    return marks;
  }

 private:
  constexpr bool isStop(std::uint8_t b) const {
    if (b < lowest_plain_ || b >= 0x80) return true;
    for (const std::uint8_t stop : stops_) {
      if (b == stop) return true;
    }
    return false;
  }

  std::uint8_t lowest_plain_;  // at most 0x80
  std::array<std::uint8_t, 3> stops_;
  std::array<bool, 256> table_{};
};

// Bytes that force quoting: controls, blank, '"', '='. Backslash and delete do not.
constexpr RunStops kBareStops{0x21, {'"', '=', '='}};
// Bytes that the quoted form escapes: controls, '"', '\\', delete.
constexpr RunStops kQuotedStops{0x20, {'"', '\\', 0x7F}};

// How many bytes of `bytes` come before its first stop byte, for a text of nine bytes or more
// whose first word holds none: a word at a time, and the last few bytes in one word that
// overlaps bytes found clean already.
std::size_t bytesBeforeStopInLong(const char* bytes, std::size_t size, const RunStops& set) {
  std::size_t i = 8;
  // Two words a turn, with one test of both, while the text lasts: a long text is long as a
  // rule because it has few stops.
  for (; i + 16 <= size; i += 16) {
    const std::uint64_t low = set.stopMarks(byte_words::load(bytes + i));
    const std::uint64_t high = set.stopMarks(byte_words::load(bytes + i + 8));
    if ((low | high) != 0) {
      return low != 0 ? i + byte_words::firstMarked(low) : i + 8 + byte_words::firstMarked(high);
    }
  }
  for (; i + 8 <= size; i += 8) {
    if (const std::uint64_t marks = set.stopMarks(byte_words::load(bytes + i))) {
      return i + byte_words::firstMarked(marks);
    }
  }
  if (i == size) return size;
  const std::size_t last_word = size - 8;
  const std::uint64_t marks = set.stopMarks(byte_words::load(bytes + last_word));
  return marks != 0 ? last_word + byte_words::firstMarked(marks) : size;
}

// The same for a text of fewer than four bytes, one byte at a time.
std::size_t bytesBeforeStopInTiny(const char* bytes, std::size_t size, const RunStops& set) {
  std::size_t i = 0;
  while (i < size && !set.contains(bytes[i])) ++i;
  return i;
}

// How many bytes of `text` come before its first stop byte (all of them when it has none). A text
// of four to eight bytes, as keys and most values are, is tested in one word made of its first four
// bytes and its last four. Where these overlap, a stop shows first in the low half, so the lowest
// mark is still the first stop.
inline std::size_t bytesBeforeStop(std::string_view text, const RunStops& set) {
  const char* bytes = text.data();
  const std::size_t size = text.size();
  if (size >= 4 && size <= 8) {
    const std::uint64_t halves = std::uint64_t{byte_words::load<std::uint32_t>(bytes + size - 4)}
                                     << 32 |
                                 byte_words::load<std::uint32_t>(bytes);
    const std::uint64_t marks = set.stopMarks(halves);
    if (marks == 0) return size;
    const std::size_t marked = byte_words::firstMarked(marks);
    return marked < 4 ? marked : size - 8 + marked;
  }
  if (size < 4) return bytesBeforeStopInTiny(bytes, size, set);
  // Among escapes and characters outside ASCII, most runs end in their first word, which is
  // tested here without a call.
  const std::uint64_t marks = set.stopMarks(byte_words::load(bytes));
  return marks != 0 ? byte_words::firstMarked(marks) : bytesBeforeStopInLong(bytes, size, set);
}

// A letter, mark, number, punctuation mark or symbol. White space, controls, format
// characters, surrogates, private use and unassigned code points are not printable.
bool isPrintableClass(char32_t code_point) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Which characters below U+10000 are printable, one bit each, taken from utf8proc once for
// all of them: a text outside ASCII is judged a character at a time, and a bit costs far less
// than a category lookup.
class BasicPlanePrintables {
 public:
  BasicPlanePrintables() {
    for (char32_t c = 0; c < 0x10000; ++c) {
      if (isPrintableClass(c)) bits_[c / 64] |= std::uint64_t{1} << (c % 64);
    }
  }

  bool contains(char32_t c) const { return (bits_[c / 64] >> (c % 64) & 1) != 0; }

 private:
  std::array<std::uint64_t, 0x10000 / 64> bits_{};
};

inline bool isPrintable(char32_t code_point) {
  if (code_point >= 0x10000) return isPrintableClass(code_point);
  static const BasicPlanePrintables printables;
  return printables.contains(code_point);
}

// The end of the run of U+FFFD that starts at `at`, which is before `end`.
const char* skipReplacements(const char* at, const char* end) {
  while (static_cast<std::size_t>(end - at) >= utf8::kEightReplacements.size() &&
         std::memcmp(at, utf8::kEightReplacements.data(), utf8::kEightReplacements.size()) == 0) {
    at += utf8::kEightReplacements.size();
  }
  while (static_cast<std::size_t>(end - at) >= utf8::kReplacementBytes.size() &&
         std::memcmp(at, utf8::kReplacementBytes.data(), utf8::kReplacementBytes.size()) == 0) {
    at += utf8::kReplacementBytes.size();
  }
  return at;
}

bool isAscii(char c) { return static_cast<std::uint8_t>(c) < 0x80; }

// How many bytes at the front of `text` the text goes on as it is: ASCII bytes other than
// `stops` and valid, printable characters outside ASCII, U+FFFD among them only with
// `replacement_too`. ASCII is passed over a word at a time and the characters outside it one
// sequence at a time, in one loop with no call between them.
std::size_t printableRun(std::string_view text, const RunStops& stops, bool replacement_too) {
  const char* const end = text.data() + text.size();
  const char* at = text.data();
  while (at != end) {
    if (isAscii(*at)) {
      at += bytesBeforeStop({at, static_cast<std::size_t>(end - at)}, stops);
      if (at == end || isAscii(*at)) break;
    }
    // U+FFFD, which each byte that the reader repaired has become, is known by its bytes.
    if (replacement_too) {
      const char* const after = skipReplacements(at, end);
      if (after != at) {
        at = after;
        continue;
      }
    }
    const utf8::Decoded decoded = utf8::decode({at, static_cast<std::size_t>(end - at)});
    if (!decoded.valid || !isPrintable(decoded.code_point)) break;
    if (!replacement_too && decoded.code_point == utf8::kReplacement) break;
    at += decoded.length;
  }
  return static_cast<std::size_t>(at - text.data());
}

// Whether `text`, whose first `clean` bytes force no quoting, must be quoted. Outside ASCII, it
// is decoded one character at a time: only valid, printable characters other than U+FFFD
// (which would hide that the text held invalid bytes) may stand in a bare text.
bool needsQuoting(std::string_view text, std::size_t clean) {
  if (text.empty()) return true;
  text.remove_prefix(clean);
  return printableRun(text, kBareStops, false) != text.size();
}

// The most bytes that the text rule writes for a text of `size` bytes: the quotes and four per
// byte, as an invalid byte takes (\xNN); no character takes more, since \uXXXX stands for two or
// three bytes and \UXXXXXXXX for four.
constexpr std::size_t maxLogTextLength(std::size_t size) { return 2 + 4 * size; }

constexpr std::size_t kMaxDecimalLength = std::numeric_limits<std::uint64_t>::digits10 + 1;
// "ERROR" or "DEBUG", a sign and the ten digits of the largest distance from either.
constexpr std::size_t kMaxLevelNameLength = 5 + 1 + 10;

// Writes into space that the caller has made large enough beforehand, so that no single write
// checks for room or grows the string.
class PresizedWriter {
 public:
  explicit PresizedWriter(char* at) : at_(at) {}

  char* at() const { return at_; }

  // Copies the eight bytes at `from` and keeps the first `kept` of them, the rest to be written
  // over: a run whose end is known only once its word is loaded goes in with one store. Needs
  // room for eight bytes.
  void putWordKeeping(const char* from, std::size_t kept) {
    std::memcpy(at_, from, sizeof(std::uint64_t));
    at_ += kept;
  }

  void put(char c) { *at_++ = c; }

  // Short pieces, which are most of a record, are copied inline by overlapping moves rather
  // than by a call.
  void put(std::string_view bytes) {
    const char* from = bytes.data();
    const std::size_t size = bytes.size();
    if (size >= 8 && size <= 16) {
      copyOverlapping<std::uint64_t>(from, size);
    } else if (size >= 4 && size < 8) {
      copyOverlapping<std::uint32_t>(from, size);
    } else if (size > 16) {
      std::memcpy(at_, from, size);
    } else if (size > 0) {
      at_[0] = from[0];
      at_[size / 2] = from[size / 2];
      at_[size - 1] = from[size - 1];
    }
    at_ += size;
  }

 private:
  // Copies `size` bytes, at least one Word and at most two, as the first and the last Word.
  template <typename Word>
  void copyOverlapping(const char* from, std::size_t size) {
    std::memcpy(at_, from, sizeof(Word));
    std::memcpy(at_ + size - sizeof(Word), from + size - sizeof(Word), sizeof(Word));
  }

  char* at_;
};

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// `value` below 100, as two digits.
inline void putPair(PresizedWriter& out, std::uint32_t value) {
  out.put(std::string_view(&kDigitPairs[2 * value], 2));
}

// `value` below 10^4, as four digits.
inline void putFourDigits(PresizedWriter& out, std::uint32_t value) {
  putPair(out, value / 100);
  putPair(out, value % 100);
}

// `value` below 10^8, as eight digits.
inline void putEightDigits(PresizedWriter& out, std::uint32_t value) {
  putFourDigits(out, value / 10000);
  putFourDigits(out, value % 10000);
}

// `value` below 10^4, without leading zeros.
inline void putUpToFourDigits(PresizedWriter& out, std::uint32_t value) {
  if (value < 10) {
    out.put(static_cast<char>('0' + value));
  } else if (value < 100) {
    putPair(out, value);
  } else if (value < 1000) {
    out.put(static_cast<char>('0' + value / 100));
    putPair(out, value % 100);
  } else {
    putFourDigits(out, value);
  }
}

// `value` below 10^8, without leading zeros.
inline void putUpToEightDigits(PresizedWriter& out, std::uint32_t value) {
  if (value < 10000) {
    putUpToFourDigits(out, value);
  } else {
    putUpToFourDigits(out, value / 10000);
    putFourDigits(out, value % 10000);
  }
}

// Decimal digits without leading zeros; takes at most kMaxDecimalLength bytes. The digits are
// made in groups of eight and four, whose pairs do not wait on one another, rather than by a
// chain of divisions by ten.
inline void putDecimal(PresizedWriter& out, std::uint64_t value) {
  constexpr std::uint64_t kTenToTheEighth = 100'000'000;
  if (value < kTenToTheEighth) {
    putUpToEightDigits(out, static_cast<std::uint32_t>(value));
    return;
  }
  const std::uint64_t high = value / kTenToTheEighth;
  const auto low = static_cast<std::uint32_t>(value % kTenToTheEighth);
  if (high < kTenToTheEighth) {
    putUpToEightDigits(out, static_cast<std::uint32_t>(high));
  } else {
    putUpToEightDigits(out, static_cast<std::uint32_t>(high / kTenToTheEighth));
    putEightDigits(out, static_cast<std::uint32_t>(high % kTenToTheEighth));
  }
  putEightDigits(out, low);
}

void putSignedDecimal(PresizedWriter& out, int value) {
  if (value < 0) out.put('-');
  // Negated as unsigned, so that the lowest int has a magnitude too.
  const auto magnitude = static_cast<std::uint32_t>(value);
  putDecimal(out, value < 0 ? 0u - magnitude : magnitude);
}

void putHex(PresizedWriter& out, std::string_view escape, std::uint32_t value, int digits) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  out.put(escape);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.put(kHexDigits[value >> shift & 0xF]);
}

// The quoted form of one ASCII byte:
//   double quote -> \"
//   backslash -> two backslashes
//   0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D -> \a \b \t \n \v \f \r
//   other bytes below 0x20, and 0x7F -> \xNN
//   any other byte -> itself
void putQuotedAscii(PresizedWriter& out, std::uint8_t b) {
  constexpr std::string_view kControlLetters = "abtnvfr";
  if (b == '"' || b == '\\') {
    out.put('\\');
    out.put(static_cast<char>(b));
  } else if (b >= 0x07 && b <= 0x0D) {
    out.put('\\');
    out.put(kControlLetters[b - 0x07]);
  } else if (b < 0x20 || b == 0x7F) {
    putHex(out, "\\x", b, 2);
  } else {
    out.put(static_cast<char>(b));
  }
}

// Writes the escape of the character at the front of `text`, which is outside ASCII and
// not printable, or invalid, and returns how many bytes it took:
//   each byte of an invalid sequence -> \xNN
//   a character below U+10000 -> \uXXXX, from U+10000 -> \UXXXXXXXX
std::size_t putEscapedNonAscii(PresizedWriter& out, std::string_view text) {
  const utf8::Decoded decoded = utf8::decode(text);
  if (!decoded.valid) {
    putHex(out, "\\x", static_cast<std::uint8_t>(text.front()), 2);
  } else if (decoded.code_point < 0x10000) {
    putHex(out, "\\u", decoded.code_point, 4);
  } else {
    putHex(out, "\\U", decoded.code_point, 8);
  }
  return decoded.length;
}

// How many bytes at the front of `text` the quoted form copies as they are: printable
// characters (U+FFFD included), inside ASCII and out.
std::size_t quotedRun(std::string_view text) { return printableRun(text, kQuotedStops, true); }

// Writes the bytes at the front of `text` up to its first stop, as they are, and returns how
// many it wrote: found and copied a word at a time while eight bytes are left. The room made for
// a quoted text at its longest holds four bytes for each byte left, so a whole word always fits.
std::size_t putBeforeStop(PresizedWriter& out, std::string_view text, const RunStops& set) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t marks = set.stopMarks(byte_words::load(text.data() + i));
    const std::size_t clean = marks != 0 ? byte_words::firstMarked(marks) : 8;
    out.putWordKeeping(text.data() + i, clean);
    if (clean < 8) return i + clean;
  }
  const std::size_t clean = bytesBeforeStop(text.substr(i), set);
  out.put(text.substr(i, clean));
  return i + clean;
}

// Writes the characters of `text` in their quoted form, without the quotes around them:
// ASCII that goes as it is a word at a time, and the runs of printable characters that start
// outside ASCII a run at a time. An ASCII byte that is escaped is written inline: among short
// runs and escapes, which cost the most per byte, nothing else is called.
void putQuotedCharacters(PresizedWriter& out, std::string_view text) {
  while (true) {
    text.remove_prefix(putBeforeStop(out, text, kQuotedStops));
    if (text.empty()) return;
    const auto lead = static_cast<std::uint8_t>(text.front());
    if (lead < 0x80) {
      putQuotedAscii(out, lead);
      text.remove_prefix(1);
    } else if (const std::size_t run = quotedRun(text); run > 0) {
      out.put(text.substr(0, run));
      text.remove_prefix(run);
    } else {
      text.remove_prefix(putEscapedNonAscii(out, text));
    }
  }
}

void putQuoted(PresizedWriter& out, std::string_view text) {
  out.put('"');
  putQuotedCharacters(out, text);
  out.put('"');
}

// Writes `text`, whose first `clean` bytes force no quoting, by the text rule.
void putLogTextFrom(PresizedWriter& out, std::string_view text, std::size_t clean) {
  if (needsQuoting(text, clean)) {
    putQuoted(out, text);
  } else {
    out.put(text);
  }
}

// Writes `text` by the text rule; takes at most maxLogTextLength(text.size()) bytes. A text of
// plain ASCII that forces no quoting, the common case, is settled here by one scan and copied.
inline void putLogText(PresizedWriter& out, std::string_view text) {
  const std::size_t clean = bytesBeforeStop(text, kBareStops);
  if (clean == text.size() && !text.empty()) {
    out.put(text);
  } else {
    putLogTextFrom(out, text, clean);
  }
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
// INFO+2, WARN, ERROR+1; everything below DEBUG counts down from it (DEBUG-3). Takes at most
// kMaxLevelNameLength bytes.
void putLevelName(PresizedWriter& out, int level) {
  NamedLevel base = kNamedLevels.back();
  for (const NamedLevel& named : kNamedLevels) {
    if (level >= named.level) {
      base = named;
      break;
    }
  }
  out.put(base.name);
  // No overflow: the difference lies between INT_MIN - kDebug and INT_MAX - kError.
  const int offset = level - base.level;
  if (offset > 0) out.put('+');
  if (offset != 0) putSignedDecimal(out, offset);
}

using AttrValue = decltype(Attr::value);

std::size_t maxValueLength(const AttrValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value))
    return maxLogTextLength(text->size());
  if (const auto* error = std::get_if<ErrorText>(&value))
    return maxLogTextLength(error->text.size());
  return kMaxDecimalLength;
}

void putValue(PresizedWriter& out, const AttrValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    putLogText(out, *text);
  } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    putDecimal(out, *number);
  } else {
    putLogText(out, std::get_if<ErrorText>(&value)->text);
  }
}

// The most bytes that a record takes: each part at its longest.
std::size_t maxRecordLength(std::string_view message, std::span<const Attr> attrs) {
  std::size_t length = kMaxLevelNameLength + 1 + message.size();
  for (const Attr& attr : attrs) {
    length += 2 + maxLogTextLength(attr.key.size()) + maxValueLength(attr.value);
  }
  return length;
}

// Grows `out` by `max_length` bytes, lets `write` fill them through a PresizedWriter, and cuts
// `out` back to what was written: one size check and one length update for a whole record.
template <typename Write>
void appendAtMost(std::string& out, std::size_t max_length, Write write) {
  const std::size_t start = out.size();
  large_buffers::reserve(out, start + max_length);
  out.resize(start + max_length);
  PresizedWriter writer(out.data() + start);
  write(writer);
  out.resize(static_cast<std::size_t>(writer.at() - out.data()));
}

// A text value longer than this is written by appendLongLogText.
constexpr std::size_t kLongText = 16 * 1024;

// The text of a value that is written by appendLongLogText; null for any other value.
const std::string_view* longText(const AttrValue& value) {
  const auto* text = std::get_if<std::string_view>(&value);
  if (const auto* error = std::get_if<ErrorText>(&value)) text = &error->text;
  return text != nullptr && text->size() > kLongText ? text : nullptr;
}

// Room made beside a long text for what may follow it in its record: the quotes, and keys and
// values that are not long.
constexpr std::size_t kRestOfRecord = 4 * 1024;

// How many bytes at the front of `text` are quoted in room of their own: kLogTextSlice, or all
// of a shorter text, or up to three fewer so that the cut splits no valid sequence. A sequence
// is a first byte and up to three continuation bytes, so a cut before any other byte, or after
// three continuation bytes in a row, leaves each character whole on one side.
std::size_t sliceLength(std::string_view text) {
  if (text.size() <= kLogTextSlice) return text.size();
  for (std::size_t cut = kLogTextSlice; cut + 3 >= kLogTextSlice; --cut) {
    if (!utf8::isContinuation(static_cast<std::uint8_t>(text[cut]))) return cut;
  }
  return kLogTextSlice;
}

// Appends the quoted form of a long `text`, which makes room at its longest for a slice at a
// time rather than four times the whole text at once. A run that is copied as it is goes in
// without room made for it, as most of a long text often is.
void appendLongQuoted(std::string& out, std::string_view text) {
  large_buffers::reserve(out, out.size() + text.size() + kRestOfRecord);
  out.push_back('"');
  while (true) {
    const std::size_t run = quotedRun(text);
    large_buffers::reserve(out, out.size() + run);
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    const std::size_t slice = sliceLength(text);
    appendAtMost(out, maxLogTextLength(slice), [&](PresizedWriter& writer) {
      putQuotedCharacters(writer, text.substr(0, slice));
    });
    text.remove_prefix(slice);
  }
  out.push_back('"');
}

// Appends a long `text` by the text rule.
void appendLongLogText(std::string& out, std::string_view text) {
  if (needsQuoting(text, bytesBeforeStop(text, kBareStops))) {
    appendLongQuoted(out, text);
  } else {
    large_buffers::reserve(out, out.size() + text.size() + kRestOfRecord);
    out.append(text);
  }
}

void putRecordHead(PresizedWriter& out, int level, std::string_view message) {
  putLevelName(out, level);
  out.put(' ');
  out.put(message);
}

// " key=", before each attribute's value.
void putKey(PresizedWriter& out, std::string_view key) {
  out.put(' ');
  putLogText(out, key);
  out.put('=');
}

// A record that holds a long text: its head, and each attribute's key and value, made room
// for one at a time but for the long texts, which grow as they are written.
void renderRecordInParts(std::string& out, int level, std::string_view message,
                         std::span<const Attr> attrs) {
  appendAtMost(out, kMaxLevelNameLength + 1 + message.size(),
               [&](PresizedWriter& writer) { putRecordHead(writer, level, message); });
  for (const Attr& attr : attrs) {
    appendAtMost(out, 2 + maxLogTextLength(attr.key.size()),
                 [&](PresizedWriter& writer) { putKey(writer, attr.key); });
    if (const std::string_view* text = longText(attr.value)) {
      appendLongLogText(out, *text);
    } else {
      appendAtMost(out, maxValueLength(attr.value),
                   [&](PresizedWriter& writer) { putValue(writer, attr.value); });
    }
  }
}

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

// A batch is written early once its lines reach this size, so that the buffer stays bounded;
// it still goes out before the replies that wait for it.
constexpr std::size_t kBatchWriteAt = 64 * 1024;
// A buffer is kept up to this capacity, room for a batch written early and its last line; one
// that an unusually long line grew goes to the thread's large buffers rather than being held
// for the life of the thread.
constexpr std::size_t kMaxKeptBuffer = 256 * 1024;

void releaseIfLarge(std::string& buffer) {
  if (buffer.capacity() > kMaxKeptBuffer) large_buffers::recycle(buffer);
}

// The lines built on this thread and not yet written: the one being built, and while a
// LogBatch is open, those gathered for its logger. Kept per thread so that a line costs no
// allocation and is built in place, right after its time prefix.
struct ThreadLines {
  std::string pending;
  // The logger of the innermost LogBatch open on this thread, null when none is. Between
  // lines, `pending` holds lines of this logger only.
  Logger* batching = nullptr;
};

ThreadLines& threadLines() {
  thread_local ThreadLines lines;
  return lines;
}

// Waits until `fd` takes bytes again; false when it cannot be waited for.
bool awaitWritable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&writable, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// One write(2) of `lead` and then `bytes`.
ssize_t writeOnce(int fd, std::string_view lead, std::string_view bytes) {
  if (lead.empty()) return ::write(fd, bytes.data(), bytes.size());
  const std::array<iovec, 2> parts{{
      {const_cast<char*>(lead.data()), lead.size()},
      {const_cast<char*>(bytes.data()), bytes.size()},
  }};
  return ::writev(fd, parts.data(), static_cast<int>(parts.size()));
}

// Writes `lines`, whole lines, with one write(2) when the destination takes them all; a
// partial write goes on exactly where it stopped, an interrupted call is made again, and a
// full non-blocking destination is waited for, so that a slow reader slows the writers down
// rather than tearing a line. Any other failure (a full disk, a closed destination) loses the
// rest of `lines`: the log has nowhere to report its own failures.
//
// `mid_line` says that the destination ends part-way through a line, cut short by an earlier
// failure; a line feed then goes first, in the same write, so that the fragment stays on a line
// of its own and the lines after it are whole. Returns the same for the destination as this
// leaves it.
bool writeLines(int fd, std::string_view lines, bool mid_line) {
  static constexpr char kLineFeed = '\n';
  std::string_view lead = mid_line ? std::string_view(&kLineFeed, 1) : std::string_view();
  while (!lead.empty() || !lines.empty()) {
    const ssize_t written = writeOnce(fd, lead, lines);
    if (written > 0) {
      auto count = static_cast<std::size_t>(written);
      const std::size_t of_lead = std::min(count, lead.size());
      lead.remove_prefix(of_lead);
      count -= of_lead;
      if (count > 0) {
        mid_line = lines[count - 1] != '\n';
        lines.remove_prefix(count);
      } else {
        mid_line = false;
      }
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitWritable(fd)) continue;
    return mid_line;
  }
  return false;
}

// Whether `fd` is a regular file whose last byte is not a line feed: a line that an earlier
// writer left cut short, such as a process killed while the kernel had taken only part of its
// write. The file is read through a descriptor of its own, as standard error is often open for
// writing only. Where it cannot be read, it is taken to end between lines.
bool endsPartWayThroughALine(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) return false;
  const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return false;
  char last = '\n';
  const bool read = ::pread(reader, &last, 1, status.st_size - 1) == 1;
  ::close(reader);
  return read && last != '\n';
}

}  // namespace

void appendLogText(std::string& out, std::string_view text) {
  appendAtMost(out, maxLogTextLength(text.size()),
               [text](PresizedWriter& writer) { putLogText(writer, text); });
}

void renderRecord(std::string& out, int level, std::string_view message,
                  std::span<const Attr> attrs) {
  const std::size_t max_length = maxRecordLength(message, attrs);
  if (max_length > maxLogTextLength(kLongText)) {
    renderRecordInParts(out, level, message, attrs);
    return;
  }
  appendAtMost(out, max_length, [&](PresizedWriter& writer) {
    putRecordHead(writer, level, message);
    for (const Attr& attr : attrs) {
      putKey(writer, attr.key);
      putValue(writer, attr.value);
    }
  });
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
  if (tryLock()) return;
  // Bounded by time rather than by a count of pauses, whose length differs from one processor
  // to the next by ten times.
  constexpr auto kSpinFor = std::chrono::microseconds(20);
  constexpr int kPausesPerClockRead = 8;
  const auto give_up = std::chrono::steady_clock::now() + kSpinFor;
  do {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      relax();
      if (tryLock()) return;
    }
  } while (std::chrono::steady_clock::now() < give_up);
  while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
}

bool LineLock::tryLock() {
  int expected = 0;
  return state_.load(std::memory_order_relaxed) == 0 &&
         state_.compare_exchange_weak(expected, 1, std::memory_order_acquire);
}

void LineLock::unlock() {
  if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

Logger::Logger(int fd) : fd_(fd), mid_line_(endsPartWayThroughALine(fd)) {}

void Logger::record(int level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level < kInfo) return;
  addLine([&](std::string& out) { renderRecord(out, level, message, attrs); });
}

void Logger::line(std::string_view text) {
  addLine([text](std::string& out) { out.append(text); });
}

template <typename BuildText>
void Logger::addLine(BuildText build_text) {
  ThreadLines& thread = threadLines();
  // Lines gathered for another logger go out first: the buffer holds one logger's lines.
  if (thread.batching != this && !thread.pending.empty()) {
    thread.batching->writePending(thread.pending);
  }
  std::string& pending = thread.pending;
  const std::size_t start = pending.size();
  try {
    pending.append(currentTimePrefix());
    build_text(pending);
    if (pending.back() != '\n') pending.push_back('\n');
  } catch (...) {
    // A line that could not be built whole is not left behind for the next write.
    pending.resize(start);
    throw;
  }
  if (thread.batching != this || pending.size() >= kBatchWriteAt) writePending(pending);
}

void Logger::writePending(std::string& lines) {
  {
    const std::lock_guard lock(mutex_);
    mid_line_ = writeLines(fd_, lines, mid_line_);
  }
  lines.clear();
  releaseIfLarge(lines);
}

LogBatch::LogBatch(Logger& logger) {
  flush();
  outer_ = std::exchange(threadLines().batching, &logger);
}

LogBatch::~LogBatch() {
  flush();
  threadLines().batching = outer_;
}

void LogBatch::flush() {
  ThreadLines& thread = threadLines();
  if (!thread.pending.empty()) thread.batching->writePending(thread.pending);
}

Logger& processLogger() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace telemetry
