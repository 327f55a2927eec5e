#include "telemetry/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "telemetry/byte_words.hpp"
#include "telemetry/json_simd.hpp"
#include "telemetry/large_buffers.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

using json_simd::Byte;

constexpr std::uint64_t kWhitespaceBits = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t' |
                                          std::uint64_t{1} << '\n' | std::uint64_t{1} << '\r';

constexpr bool isWhitespace(Byte b) { return b <= ' ' && (kWhitespaceBits >> b & 1) != 0; }

constexpr bool isDigit(Byte b) { return static_cast<unsigned>(b - '0') < 10; }

// The escapes other than \u, and the character each gives; 0 for a byte that is no escape.
constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// The value of each hexadecimal digit, either case; -1 for other bytes.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();

// Bytes that stand for themselves inside a string: all but the quotation mark, the backslash
// and the control bytes below 0x20. Bytes from 0x80 up are repaired when the text is taken.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 256; ++b) table[b] = b != '"' && b != '\\';
  return table;
}();

// Bytes after the integer part that continue a number: a fraction or an exponent.
constexpr std::array<bool, 256> kNumberTails = [] {
  std::array<bool, 256> table{};
  table['.'] = true;
  table['e'] = true;
  table['E'] = true;
  return table;
}();

// Bytes after the first digit that continue a number: more digits, or a tail.
constexpr std::array<bool, 256> kNumberContinues = [] {
  std::array<bool, 256> table = kNumberTails;
  for (int b = '0'; b <= '9'; ++b) table[b] = true;
  return table;
}();

using byte_words::bytesBelow;
using byte_words::bytesEqual;
using byte_words::firstMarked;
using byte_words::kEachByte;
using byte_words::kHighBits;

constexpr std::uint64_t nonPlainStringBytes(std::uint64_t word) {
  return bytesBelow(word, 0x20) | bytesEqual(word, '"') | bytesEqual(word, '\\');
}

// Bytes other than the digits 0 to 9: each byte less '0' is below 10 only for a digit.
constexpr std::uint64_t nonDigits(std::uint64_t word) {
  const std::uint64_t offsets = word - kEachByte * '0';
  return (offsets | (offsets + kEachByte * (0x80 - 10)) | word) & kHighBits;
}

// The index of the lowest and of the highest set bit of a mask that is not 0.
constexpr std::size_t lowestBit(std::uint64_t mask) {
  return static_cast<unsigned>(std::countr_zero(mask));
}

constexpr std::size_t highestBit(std::uint64_t mask) {
  return 63 - static_cast<unsigned>(std::countl_zero(mask));
}

using json_simd::kBlockSize;
using json_simd::loadBlock;
using json_simd::storeBlock;
using json_simd::Window;

constexpr std::uint64_t kEvenBits = 0x5555555555555555;

// The backslashes that begin an escape, of the backslashes of some string content that does
// not begin inside an escape: in each run of backslashes the first, the third and so on, as
// each escapes the byte after it. Adding the first bit of each run that starts at an even
// position carries through that run and clears it, which tells those runs from the others.
constexpr std::uint64_t escapeStarts(std::uint64_t backslashes) {
  const std::uint64_t run_starts = backslashes & ~(backslashes << 1);
  const std::uint64_t even_runs = backslashes & ~(backslashes + (run_starts & kEvenBits));
  return (even_runs & kEvenBits) | (backslashes & ~even_runs & ~kEvenBits);
}

// Reads four hexadecimal digits that are known to be there, all at once: a letter of either
// case has bit 6 set and its low bits count from 1, a digit has it clear.
inline char32_t hexQuad(const char* digits) {
  std::uint32_t word;
  std::memcpy(&word, digits, sizeof word);
  const std::uint32_t letters = word >> 6 & 0x01010101;
  const std::uint32_t nibbles = (word & 0x0F0F0F0F) + letters * 9;
  const std::uint32_t pairs = (nibbles << 4 | nibbles >> 8) & 0x00FF00FF;
  return (pairs & 0xFF) << 8 | pairs >> 16;
}

constexpr bool isSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Reads the \u escape at `p` in a string's content that is known to be well-formed, moves `p`
// past it and returns the character it gives. A high surrogate joins with a low one escaped
// right after it; any other surrogate gives U+FFFD and leaves what follows to be read on its own.
char32_t takeUnicodeEscape(const char*& p, const char* end) {
  const char32_t unit = hexQuad(p + 2);
  p += 6;
  if (!isSurrogate(unit)) return unit;
  if (isHighSurrogate(unit) && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    const char32_t low = hexQuad(p + 2);
    if (isLowSurrogate(low)) {
      p += 6;
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return utf8::kReplacement;
}

// Where unescaping stands: the next byte of the source and the next byte of the text.
//
// Unescaping never makes the text longer than its source (an escape gives fewer bytes than
// it takes, and every other byte stands for itself: bytes from 0x80 up are repaired only once
// the text is taken), so the text is sized to the source and the room left after `dst` is
// never less than the source left after `src`, which lets a short run move as a whole block.
struct Unescaping {
  const char* src;
  char* dst;
};

// Copies the plain bytes from `at.src` up to `last`, less than a window away, block by block,
// which may copy up to a block more.
Unescaping copyRunTo(Unescaping at, const char* last) {
  const std::size_t length = static_cast<std::size_t>(last - at.src);
  storeBlock(at.dst, loadBlock(at.src));
  if (length > kBlockSize) {
    for (std::size_t i = kBlockSize; i < length; i += kBlockSize) {
      storeBlock(at.dst + i, loadBlock(at.src + i));
    }
  }
  return {last, at.dst + length};
}

Unescaping takeSurrogateEscape(Unescaping at, const char* end) {
  const char32_t character = takeUnicodeEscape(at.src, end);
  return {at.src, utf8::encode(character, at.dst)};
}

inline Unescaping takeUnicodeEscapeAt(Unescaping at, const char* end) {
  const char32_t unit = hexQuad(at.src + 2);
  if (isSurrogate(unit)) return takeSurrogateEscape(at, end);
  return {at.src + 6, utf8::encode(unit, at.dst)};
}

inline Unescaping takeEscape(Unescaping at, const char* end) {
  if (const char simple = kSimpleEscapes[Byte(at.src[1])]; simple != 0) {
    *at.dst = simple;
    return {at.src + 2, at.dst + 1};
  }
  return takeUnicodeEscapeAt(at, end);
}

// The source that takeWindow needs from the start of its window on: the window, and a block
// more, which a copy of the window's last run and an escape that begins in it may read.
constexpr std::size_t kWindowReach = Window::kSize + kBlockSize;

// Takes a window's worth of source, and the escape that ends it if that runs on. Where each
// escape begins is known beforehand, so that the escapes are taken one after another without
// waiting for each one's length. A simple escape ends before the next one begins, and may end
// a byte past the window; a \u escape can take more (a surrogate pair takes the escape after
// it too).
Unescaping takeWindow(Unescaping at, const char* end) {
  const char* const window = at.src;
  const char* const window_end = window + Window::kSize;
  std::uint64_t starts = escapeStarts(Window(window).equal('\\'));
  while (starts != 0) {
    at = copyRunTo(at, window + lowestBit(starts));
    if (const char simple = kSimpleEscapes[Byte(at.src[1])]; simple != 0) {
      *at.dst = simple;
      at = {at.src + 2, at.dst + 1};
      starts &= starts - 1;
      continue;
    }
    if (const char32_t unit = hexQuad(at.src + 2); !isSurrogate(unit)) {
      at = {at.src + 6, utf8::encode(unit, at.dst)};
      starts &= starts - 1;
      continue;
    }
    at = takeSurrogateEscape(at, end);
    if (at.src >= window_end) return at;
    starts &= ~std::uint64_t{0} << (at.src - window);
  }
  return at.src >= window_end ? at : copyRunTo(at, window_end);
}

// Takes the run of bytes at `at.src` up to its next escape, and that escape, near the source's
// end.
Unescaping takeTailRun(Unescaping at, const char* end) {
  for (; end - at.src >= 8; at.src += 8, at.dst += 8) {
    const std::uint64_t word = byte_words::load(at.src);
    std::memcpy(at.dst, at.src, 8);
    if (const std::uint64_t marked = bytesEqual(word, '\\'); marked != 0) {
      const std::size_t run = firstMarked(marked);
      return takeEscape({at.src + run, at.dst + run}, end);
    }
  }
  for (; at.src != end; ++at.src, ++at.dst) {
    if (*at.src == '\\') return takeEscape(at, end);
    *at.dst = *at.src;
  }
  return at;
}

// Takes one escape or byte at `at.src`.
Unescaping takeUnit(Unescaping at, const char* end) {
  if (*at.src == '\\') return takeEscape(at, end);
  *at.dst = *at.src;
  return {at.src + 1, at.dst + 1};
}

// A value's text in flight is held in blocks of this size (or of a piece, if larger), each but
// the first made room for at once and filled while the next piece fits. They are the thread's
// large buffers, used again body after body, and small enough that a value in flight holds
// little more than the body has sent of it.
constexpr std::size_t kTextBlock = large_buffers::kLarge;

// The most source bytes that one unit of unescaping takes: a surrogate pair's two escapes.
constexpr std::size_t kLongestUnit = 12;

// Makes room in `out` for `size` bytes. A text that grows piece by piece is given a quarter
// more room each time rather than twice as much, so that the text of a value in flight holds
// little more than the body has sent of it.
void growTo(std::string& out, std::size_t size) {
  if (size <= out.capacity()) return;
  std::string grown;
  grown.reserve(size + size / 4);
  grown.assign(out);
  out.swap(grown);
}

// Writes the text of `raw`, well-formed string content, over `out` from its byte `written` on,
// and returns how many bytes of `raw` it took: all of them when `raw` ends the string, and
// otherwise all but the last few, fewer than kLongestUnit, which may begin an escape that the
// next bytes end.
std::size_t unescapeAt(std::string& out, std::size_t written, std::string_view raw,
                       bool ends_string) {
  growTo(out, written + raw.size());
  out.resize(written + raw.size());
  const char* const end = raw.data() + raw.size();
  Unescaping at{raw.data(), out.data() + written};
  while (static_cast<std::size_t>(end - at.src) >= kWindowReach) at = takeWindow(at, end);
  if (ends_string) {
    while (at.src != end) at = takeTailRun(at, end);
  } else {
    while (static_cast<std::size_t>(end - at.src) >= kLongestUnit) at = takeUnit(at, end);
  }
  out.resize(static_cast<std::size_t>(at.dst - out.data()));
  return static_cast<std::size_t>(at.src - raw.data());
}

// The characters of a well-formed string's content, one at a time, as unescaping gives them.
class UnescapedCharacters {
 public:
  explicit UnescapedCharacters(std::string_view raw) : p_(raw.data()), end_(p_ + raw.size()) {}

  bool done() const { return p_ == end_; }

  char32_t next() {
    if (*p_ != '\\') {
      const utf8::Decoded decoded = utf8::decode({p_, static_cast<std::size_t>(end_ - p_)});
      p_ += decoded.length;
      return decoded.code_point;
    }
    if (const char simple = kSimpleEscapes[Byte(p_[1])]; simple != 0) {
      p_ += 2;
      return char32_t(Byte(simple));
    }
    return takeUnicodeEscape(p_, end_);
  }

 private:
  const char* p_;
  const char* end_;
};

// Simple case folding, as far as it reaches ASCII letters: each ASCII letter, U+017F (long s)
// and U+212A (Kelvin sign) fold to a lower-case ASCII letter.
constexpr char32_t foldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return c;
}

template <typename Fold>
bool nameMatches(std::string_view raw_name, std::string_view field_name, Fold fold) {
  UnescapedCharacters name(raw_name);
  while (!field_name.empty()) {
    const utf8::Decoded wanted = utf8::decode(field_name);
    if (name.done() || fold(name.next()) != fold(wanted.code_point)) return false;
    field_name.remove_prefix(wanted.length);
  }
  return name.done();
}

// Whether `text` is ASCII without a backslash: a member name that reads as it stands.
bool isVerbatimAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return Byte(c) >= 0x80 || c == '\\'; });
}

bool equalWithoutCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foldCase(Byte(x)) == foldCase(Byte(y));
         });
}

// The index of the field that a member name names: exact match first, then without regard to
// case; members.size() when it names none. The fields' names are ASCII, so that a name which
// reads as it stands is compared byte for byte.
std::size_t fieldNamed(std::string_view raw_name, std::span<const StringMember> members) {
  if (isVerbatimAscii(raw_name)) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (raw_name == members[i].name) return i;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (equalWithoutCase(raw_name, members[i].name)) return i;
    }
    return members.size();
  }
  constexpr auto kExact = [](char32_t c) { return c; };
  constexpr auto kFolded = [](char32_t c) { return foldCase(c); };
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (nameMatches(raw_name, members[i].name, kExact)) return i;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (nameMatches(raw_name, members[i].name, kFolded)) return i;
  }
  return members.size();
}

inline const Byte* skipWhitespace(const Byte* p, const Byte* end) {
  while (p != end && isWhitespace(*p)) ++p;
  return p;
}

bool isHexQuad(const Byte* p) {
  return (kHexDigits[p[0]] | kHexDigits[p[1]] | kHexDigits[p[2]] | kHexDigits[p[3]]) >= 0;
}

// What the escape that a string scan is in still takes: nothing, one to four hexadecimal digits
// of a \u escape, or the byte after the backslash; or that the string is not well-formed.
constexpr std::uint8_t kNoEscape = 0;
constexpr std::uint8_t kAfterBackslash = 5;
constexpr std::uint8_t kBadString = 6;

// Reads on in an escape of which `rest` is still to come, to just past its end; nullptr if the
// bytes run out first, with `rest` what is still to come, or if the escape is not well-formed,
// with `rest` kBadString.
const Byte* skipEscapeRest(const Byte* p, const Byte* end, std::uint8_t& rest) {
  if (rest == kAfterBackslash) {
    if (p == end) return nullptr;
    if (*p != 'u') {
      rest = kSimpleEscapes[*p] != 0 ? kNoEscape : kBadString;
      return rest == kNoEscape ? p + 1 : nullptr;
    }
    rest = 4;
    ++p;
  }
  for (; rest != kNoEscape; --rest, ++p) {
    if (p == end) return nullptr;
    if (kHexDigits[*p] < 0) {
      rest = kBadString;
      return nullptr;
    }
  }
  return p;
}

// From the backslash at `p` to just past its escape, as skipEscapeRest.
const Byte* skipEscape(const Byte* p, const Byte* end, std::uint8_t& rest) {
  if (end - p >= 6) {
    if (kSimpleEscapes[p[1]] != 0) return p + 2;
    if (p[1] == 'u' && isHexQuad(p + 2)) return p + 6;
    rest = kBadString;
    return nullptr;
  }
  rest = kAfterBackslash;
  return skipEscapeRest(p + 1, end, rest);
}

// The end of the run of plain string bytes at `p`. The first byte is looked at alone, so that
// escapes in a row cost no word-at-a-time scan.
const Byte* skipPlainStringBytes(const Byte* p, const Byte* end) {
  if (p == end || !kPlainStringBytes[*p]) return p;
  for (; end - p >= 8; p += 8) {
    const std::uint64_t marked = nonPlainStringBytes(byte_words::load(p));
    if (marked != 0) return p + firstMarked(marked);
  }
  while (p != end && kPlainStringBytes[*p]) ++p;
  return p;
}

// As skipString, for a string that starts near the end of the bytes.
const Byte* skipStringTail(const Byte* p, const Byte* end, std::uint8_t& rest) {
  for (;;) {
    p = skipPlainStringBytes(p, end);
    if (p == end) {
      rest = kNoEscape;
      return nullptr;
    }
    if (*p == '"') return p + 1;
    if (*p != '\\') {
      rest = kBadString;
      return nullptr;
    }
    if (p = skipEscape(p, end, rest); p == nullptr) return nullptr;
  }
}

static_assert(
    [] {
      for (int i = 0; i < 256; ++i) {
        const Byte b = Byte(i);
        const Byte classes = json_simd::kStringClasses.of(b);
        if (((classes & json_simd::kControlClass) != 0) != (b < 0x20) ||
            ((classes & json_simd::kUClass) != 0) != (b == 'u') ||
            ((classes & json_simd::kHexClasses) != 0) != (kHexDigits[b] >= 0) ||
            ((classes & json_simd::kEscapeClasses) != 0) != (kSimpleEscapes[b] != 0 || b == 'u')) {
          return false;
        }
      }
      return true;
    }(),
    "the half-byte classes of string bytes agree with the escape and digit tables");

// The string scan after its first block, a window at a time: in each window the closing
// quotation mark is the first one that no escape takes, and the escapes before it are checked
// all at once. It is always inlined, so that in the AVX2 caller it is compiled for AVX2 too.
template <typename StringWindow>
[[gnu::always_inline]] inline const Byte* skipStringWindows(const Byte* p, const Byte* end,
                                                            std::uint8_t& rest) {
  // What an escape that begins in one window takes of the next: its first byte, which an
  // escape that begins at the last byte takes, and the hexadecimal digits of a \u escape.
  std::uint64_t escaped_first = 0;
  std::uint64_t hex_carried = 0;
  std::uint64_t starts = 0;
  while (static_cast<std::size_t>(end - p) >= Window::kSize) {
    const StringWindow window(p);
    const std::uint64_t quotes = window.quotes();
    starts = escapeStarts(window.backslashes() & ~escaped_first);
    const std::uint64_t escaped = starts << 1 | escaped_first;
    const std::uint64_t closing = quotes & ~escaped;
    const std::uint64_t content = (closing & (0 - closing)) - 1;  // the bits before the closing
    std::uint64_t bad = window.controls() & content;
    if ((escaped | hex_carried) != 0) {
      const std::uint64_t letters = escaped & content;
      const std::uint64_t us = letters & window.us();
      bad |= letters & ~window.escapeLetters();
      const std::uint64_t hex = us << 1 | us << 2 | us << 3 | us << 4 | hex_carried;
      if (hex != 0) bad |= hex & ~window.hexDigits();
      hex_carried = us >> 60 | us >> 61 | us >> 62 | us >> 63;
    }
    if (bad != 0) {
      rest = kBadString;
      return nullptr;
    }
    if (closing != 0) return p + lowestBit(closing) + 1;
    escaped_first = starts >> 63;
    p += Window::kSize;
  }
  // The last escape of the last window may run on: the rest is read from its backslash.
  if (starts != 0) p -= Window::kSize - highestBit(starts);
  return skipStringTail(p, end, rest);
}

[[gnu::target("avx2")]] const Byte* skipStringWindows32(const Byte* p, const Byte* end,
                                                        std::uint8_t& rest) {
  return skipStringWindows<json_simd::StringWindow32>(p, end, rest);
}

// From a byte of a string's content that is not inside an escape to just past the closing
// quotation mark; nullptr if the bytes run out first, with `rest` what the escape that they
// end in still takes, or if the string is not well-formed, with `rest` kBadString. A short
// string without escapes is done with one block.
const Byte* skipString(const Byte* p, const Byte* end, std::uint8_t& rest) {
  if (static_cast<std::size_t>(end - p) >= kBlockSize) {
    const std::uint32_t specials = json_simd::stringSpecials(p);
    if (specials != 0 && p[lowestBit(specials)] == '"') return p + lowestBit(specials) + 1;
  }
  return json_simd::kHasAvx2 ? skipStringWindows32(p, end, rest)
                             : skipStringWindows<json_simd::StringWindow16>(p, end, rest);
}

// Zero digits or more.
inline const Byte* skipDigits(const Byte* p, const Byte* end) {
  if (p == end || !isDigit(*p)) return p;
  for (++p; end - p >= 8; p += 8) {
    if (const std::uint64_t marked = nonDigits(byte_words::load(p)); marked != 0) {
      return p + firstMarked(marked);
    }
  }
  while (p != end && isDigit(*p)) ++p;
  return p;
}

// How many times the byte at `p`, which is `b`, repeats from `p` on, a block at a time.
inline std::size_t countRepeats(const Byte* p, const Byte* end, Byte b) {
  const Byte* q = p;
  for (; static_cast<std::size_t>(end - q) >= kBlockSize; q += kBlockSize) {
    const std::uint32_t others = json_simd::bytesOtherThan(q, char(b));
    if (others != 0) return static_cast<std::size_t>(q - p) + lowestBit(others);
  }
  for (; end - q >= 8; q += 8) {
    const std::uint64_t differing = byte_words::load(q) ^ (kEachByte * b);
    if (differing != 0) return static_cast<std::size_t>(q - p) + firstMarked(differing);
  }
  while (q != end && *q == b) ++q;
  return static_cast<std::size_t>(q - p);
}

std::string_view textOf(const Byte* first, const Byte* last) {
  return {reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first)};
}

// A raw name that matches a member's name of n bytes takes at most 6n bytes: a character of the
// name takes one \u escape at most, or two for one of four bytes above U+FFFF.
constexpr std::size_t kRawBytesPerNameByte = 6;

}  // namespace

MemberReader::MemberReader(std::span<const StringMember> members)
    : members_(members.first(std::min(members.size(), kMaxStringMembers))), longest_raw_name_(0) {
  assert(members.size() <= kMaxStringMembers);
  for (const StringMember& member : members_) {
    longest_raw_name_ = std::max(longest_raw_name_, member.name.size() * kRawBytesPerNameByte);
  }
}

void MemberReader::feed(std::string_view piece) {
  if (piece.empty()) return;
  const Byte* const p = reinterpret_cast<const Byte*>(piece.data());
  scan(p, p + piece.size());
}

// Puts the blocks of a text together in its block being written.
void MemberReader::joinBlocks(Candidate& candidate) {
  if (candidate.full_blocks.empty()) return;
  std::size_t size = candidate.text.size();
  for (const std::string& block : candidate.full_blocks) size += block.size();
  std::string joined;
  large_buffers::reserve(joined, size);
  for (const std::string& block : candidate.full_blocks) joined.append(block);
  joined.append(candidate.text);
  for (std::string& block : candidate.full_blocks) large_buffers::recycle(block);
  candidate.full_blocks.clear();
  candidate.text.swap(joined);
  large_buffers::recycle(joined);
}

bool MemberReader::finish() {
  // A value that ends with the body closes no level; and a number ends only with the body when
  // it is the body's last token, for only then is it known that no digit follows.
  if (levels_.depth() == 0 &&
      (step_ == Step::kClose || (step_ == Step::kNumber && isWholeNumber(number_part_)))) {
    step_ = Step::kEnd;
  }
  if (step_ != Step::kEnd) return false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    Candidate& candidate = candidates_[i];
    if (!candidate.taken) continue;
    std::string& text = *members_[i].value;
    joinBlocks(candidate);
    utf8::repair(candidate.text);
    text.swap(candidate.text);
  }
  return true;
}

namespace {

// What a string holds beyond its own object: nothing while its text fits in place.
std::size_t allocatedBytes(const std::string& text) {
  const std::size_t in_place = std::string().capacity();
  return text.capacity() > in_place ? text.capacity() + 1 : 0;
}

}  // namespace

std::size_t MemberReader::heldBytes() const {
  std::size_t held = sizeof(*this) + allocatedBytes(name_);
  for (const Candidate& candidate : candidates_) {
    held += allocatedBytes(candidate.text) + candidate.full_blocks.capacity() * sizeof(std::string);
    for (const std::string& block : candidate.full_blocks) held += allocatedBytes(block);
  }
  return held;
}

bool readStringMembers(std::string_view body, std::span<const StringMember> members) {
  MemberReader reader(members);
  reader.feed(body);
  return reader.finish();
}

// Each round of the scan takes a member name where one is due, then one value, and then
// whatever ends with that value: the levels that it closes and the comma before the next
// round. Runs of brackets are opened and closed at once. White space is skipped after each
// token rather than before, so that each step starts on the byte that tells what comes; and
// when the piece ends, the step that it ends in is left in step_ for the next piece.
void MemberReader::scan(const Byte* p, const Byte* end) {
  if ((p = resume(p, end)) == nullptr) return;
  Step next = step_;
  for (;;) {
    if (next == Step::kClose && (p = closeLevels(p, end, next)) == nullptr) return;
    if (next == Step::kName && (p = memberName(p, end)) == nullptr) return;
    if ((p = value(p, end, next)) == nullptr) return;
  }
}

// Finishes what the last piece ended in, to a byte that starts a name, a value or the closing
// of levels, with step_ saying which; nullptr when the piece has no such byte.
const MemberReader::Byte* MemberReader::resume(const Byte* p, const Byte* end) {
  switch (step_) {
    case Step::kFailed:
      return nullptr;
    case Step::kString:
      p = resumeString(p, end);
      break;
    case Step::kNumber:
      p = resumeNumber(p, end);
      break;
    case Step::kLiteral:
      p = literal(p, end, literal_rest_);
      if (p != nullptr) step_ = Step::kClose;
      break;
    default:
      break;
  }
  if (p == nullptr) return nullptr;
  if (step_ == Step::kColon) {
    if ((p = afterName(p, end)) == nullptr) return nullptr;
    step_ = Step::kValue;
    return p;
  }
  if ((p = skipWhitespace(p, end)) == end) return nullptr;
  switch (step_) {
    case Step::kValueOrEnd:
      step_ = *p == ']' ? Step::kClose : Step::kValue;
      return p;
    case Step::kNameOrEnd:
      step_ = *p == '}' ? Step::kClose : Step::kName;
      return p;
    case Step::kEnd:
      return fail();
    default:
      return p;
  }
}

// The member name at `p` and its colon, to the value after them.
[[gnu::always_inline]] inline const MemberReader::Byte* MemberReader::memberName(const Byte* p,
                                                                                 const Byte* end) {
  if (*p != '"') return fail();
  const Byte* const content = p + 1;
  const bool outer = levels_.depth() == 1;
  if (p = skipString(content, end, escape_rest_); p == nullptr) {
    return cutString(outer ? StringRole::kOuterName : StringRole::kName, content, end);
  }
  name_member_ = outer ? memberNamed(textOf(content, p - 1)) : kNoMember;
  return afterName(p, end);
}

// From just past a member name to its value.
[[gnu::always_inline]] inline const MemberReader::Byte* MemberReader::afterName(const Byte* p,
                                                                                const Byte* end) {
  if ((p = skipWhitespace(p, end)) == end) return suspend(Step::kColon);
  if (*p != ':') return fail();
  if ((p = skipWhitespace(p + 1, end)) == end) return suspend(Step::kValue);
  return p;
}

// The value at `p`, or the brackets that open it, to what follows. `next` becomes what
// follows: after brackets that open levels, the first member name or value inside them, unless
// a level is closed at once.
[[gnu::always_inline]] inline const MemberReader::Byte* MemberReader::value(const Byte* p,
                                                                            const Byte* end,
                                                                            Step& next) {
  // Only a member name of the outermost object makes a value a member's.
  const std::size_t member = std::exchange(name_member_, kNoMember);
  switch (*p) {
    case '[': {
      const std::size_t run = countRepeats(p, end, '[');
      if (!levels_.openArrays(run)) return fail();
      if ((p = skipWhitespace(p + run, end)) == end) return suspend(Step::kValueOrEnd);
      next = *p == ']' ? Step::kClose : Step::kValue;
      return p;
    }
    case '{':
      if (!levels_.openObject()) return fail();
      if ((p = skipWhitespace(p + 1, end)) == end) return suspend(Step::kNameOrEnd);
      next = *p == '}' ? Step::kClose : Step::kName;
      return p;
    case '"': {
      const Byte* const content = p + 1;
      p = skipString(content, end, escape_rest_);
      if (p == nullptr) {
        string_member_ = member;
        return cutString(member == kNoMember ? StringRole::kValue : StringRole::kCandidate, content,
                         end);
      }
      if (member != kNoMember) takeWhole(candidates_[member], textOf(content, p - 1));
      break;
    }
    case 't':
      p = literal(p, end, "true");
      break;
    case 'f':
      p = literal(p, end, "false");
      break;
    case 'n':
      p = literal(p, end, "null");
      break;
    default:
      p = number(p, end);
      break;
  }
  next = Step::kClose;
  return p;
}

// The levels that close after a value at `p`, and the comma after them if one follows, to the
// start of the next round. `next` becomes what that round starts with.
[[gnu::always_inline]] inline const MemberReader::Byte* MemberReader::closeLevels(const Byte* p,
                                                                                  const Byte* end,
                                                                                  Step& next) {
  for (;;) {
    p = skipWhitespace(p, end);
    if (levels_.depth() == 0) return p == end ? suspend(Step::kEnd) : fail();
    if (p == end) return suspend(Step::kClose);
    if (*p == ',') {
      next = levels_.inObject() ? Step::kName : Step::kValue;
      if ((p = skipWhitespace(p + 1, end)) == end) return suspend(next);
      return p;
    }
    if (*p == ']') {
      const std::size_t run = countRepeats(p, end, ']');
      if (!levels_.closeArrays(run)) return fail();
      p += run;
    } else if (*p == '}') {
      if (!levels_.closeObject()) return fail();
      ++p;
    } else {
      return fail();
    }
  }
}

// The number at `p`, to the byte after it. Numbers are checked against the grammar only;
// their digits may run to any length.
[[gnu::always_inline]] inline const MemberReader::Byte* MemberReader::number(const Byte* p,
                                                                             const Byte* end) {
  // A number of one digit, as most numbers of a large body are, is seen at once.
  if (end - p >= 2 && isDigit(*p) && !kNumberContinues[p[1]]) return p + 1;
  if (*p == '-') {
    number_part_ = NumberPart::kMinus;
  } else if (*p == '0') {
    number_part_ = NumberPart::kZero;
  } else if (isDigit(*p)) {
    number_part_ = NumberPart::kInteger;
  } else {
    return fail();
  }
  step_ = Step::kNumber;
  return resumeNumber(p + 1, end);
}

// Whether a number whose last part is `part` is whole if nothing follows: it ends in a digit.
bool MemberReader::isWholeNumber(NumberPart part) {
  return part == NumberPart::kZero || part == NumberPart::kInteger ||
         part == NumberPart::kFraction || part == NumberPart::kExponent;
}

// Reads on in the number whose last part number_part_ is, to the byte after it.
const MemberReader::Byte* MemberReader::resumeNumber(const Byte* p, const Byte* end) {
  NumberPart part = number_part_;
  for (;;) {
    if (part == NumberPart::kInteger || part == NumberPart::kFraction ||
        part == NumberPart::kExponent) {
      p = skipDigits(p, end);
    }
    if (p == end) {
      number_part_ = part;
      return suspend(Step::kNumber);
    }
    const Byte b = *p;
    switch (part) {
      case NumberPart::kMinus:
        if (!isDigit(b)) return fail();
        part = b == '0' ? NumberPart::kZero : NumberPart::kInteger;
        break;
      case NumberPart::kZero:
      case NumberPart::kInteger:
        if (b == '.') {
          part = NumberPart::kPoint;
          break;
        }
        [[fallthrough]];
      case NumberPart::kFraction:
        if (b != 'e' && b != 'E') {
          step_ = Step::kClose;
          return p;
        }
        part = NumberPart::kExponentMark;
        break;
      case NumberPart::kPoint:
        if (!isDigit(b)) return fail();
        part = NumberPart::kFraction;
        break;
      case NumberPart::kExponentMark:
        if (b == '+' || b == '-') {
          part = NumberPart::kExponentSign;
          break;
        }
        [[fallthrough]];
      case NumberPart::kExponentSign:
        if (!isDigit(b)) return fail();
        part = NumberPart::kExponent;
        break;
      default:  // kExponent
        step_ = Step::kClose;
        return p;
    }
    ++p;
  }
}

// The literal whose bytes `rest` still are, at `p`, to the byte after it.
[[gnu::always_inline]] inline const MemberReader::Byte* MemberReader::literal(
    const Byte* p, const Byte* end, std::string_view rest) {
  const std::size_t available = static_cast<std::size_t>(end - p);
  if (available >= rest.size()) {
    return std::memcmp(p, rest.data(), rest.size()) == 0 ? p + rest.size() : fail();
  }
  if (std::memcmp(p, rest.data(), available) != 0) return fail();
  literal_rest_ = rest.substr(available);
  return suspend(Step::kLiteral);
}

// A string whose content starts at `content` and that the piece cuts short: keeps what its
// role needs of it, and leaves the rest to the next piece.
const MemberReader::Byte* MemberReader::cutString(StringRole role, const Byte* content,
                                                  const Byte* end) {
  if (escape_rest_ == kBadString) return fail();
  string_role_ = role;
  if (role == StringRole::kOuterName) {
    name_.clear();
    name_too_long_ = false;
  } else if (role == StringRole::kCandidate) {
    Candidate& candidate = candidates_[string_member_];
    candidate.clearText();
    candidate.taken = false;
  }
  takeCutPart(content, end, false);
  return suspend(Step::kString);
}

// Reads on in the string that the last piece cut short, to just past its end; step_ becomes
// what follows it.
const MemberReader::Byte* MemberReader::resumeString(const Byte* p, const Byte* end) {
  const Byte* const start = p;
  if (escape_rest_ != kNoEscape) p = skipEscapeRest(p, end, escape_rest_);
  if (p != nullptr) p = skipString(p, end, escape_rest_);
  if (p == nullptr) {
    if (escape_rest_ == kBadString) return fail();
    takeCutPart(start, end, false);
    return nullptr;
  }
  takeCutPart(start, p - 1, true);
  switch (string_role_) {
    case StringRole::kValue:
      step_ = Step::kClose;
      break;
    case StringRole::kCandidate:
      candidates_[string_member_].taken = true;
      step_ = Step::kClose;
      break;
    case StringRole::kName:
      name_member_ = kNoMember;
      step_ = Step::kColon;
      break;
    case StringRole::kOuterName:
      name_member_ = name_too_long_ ? kNoMember : memberNamed(name_);
      step_ = Step::kColon;
      break;
  }
  return p;
}

// A value that lies whole in the piece being read.
void MemberReader::takeWhole(Candidate& candidate, std::string_view raw) {
  candidate.taken = true;
  candidate.clearText();
  unescapeInto(candidate, raw, true);
}

// Takes the bytes from `first` to `last` of a string that a piece cut, as far as its role
// needs them: a member's value as its text, an outermost member name while it may still match.
void MemberReader::takeCutPart(const Byte* first, const Byte* last, bool ends_string) {
  const std::string_view bytes = textOf(first, last);
  if (string_role_ == StringRole::kCandidate) {
    unescapeInto(candidates_[string_member_], bytes, ends_string);
  } else if (string_role_ == StringRole::kOuterName && !name_too_long_) {
    name_too_long_ = name_.size() + bytes.size() > longest_raw_name_;
    if (!name_too_long_) name_.append(bytes);
  }
}

// Appends the text of the next bytes of a value to its candidate's. What the last piece left
// cut is joined with the first bytes of these, in the candidate, until it is whole.
void MemberReader::unescapeInto(Candidate& candidate, std::string_view raw, bool ends_string) {
  // A block of kTextBlock bytes or more that has no room for these bytes is full.
  const std::size_t needed = candidate.text.size() + candidate.cut.size() + raw.size();
  if (candidate.text.capacity() >= kTextBlock && needed > candidate.text.capacity()) {
    candidate.full_blocks.push_back(std::move(candidate.text));
    candidate.text = std::string();
    large_buffers::reserve(candidate.text, std::max(kTextBlock, raw.size()) + candidate.cut.size());
  }
  if (candidate.cut_size != 0) {
    const std::size_t cut_size = candidate.cut_size;
    const std::size_t joined = std::min(raw.size(), candidate.cut.size() - cut_size);
    std::memcpy(candidate.cut.data() + cut_size, raw.data(), joined);
    const std::size_t size = cut_size + joined;
    const std::size_t taken =
        unescapeAt(candidate.text, candidate.text.size(), {candidate.cut.data(), size},
                   ends_string && joined == raw.size());
    if (taken < cut_size) {
      // Too few bytes came to end what was cut, and all of them are joined to it.
      std::memmove(candidate.cut.data(), candidate.cut.data() + taken, size - taken);
      candidate.cut_size = static_cast<std::uint8_t>(size - taken);
      return;
    }
    raw.remove_prefix(taken - cut_size);
  }
  const std::size_t taken = unescapeAt(candidate.text, candidate.text.size(), raw, ends_string);
  candidate.cut_size = static_cast<std::uint8_t>(raw.size() - taken);
  std::memcpy(candidate.cut.data(), raw.data() + taken, candidate.cut_size);
}

std::size_t MemberReader::memberNamed(std::string_view raw_name) const {
  return fieldNamed(raw_name, members_);
}

// Nothing that was kept can become a member's text any more.
[[gnu::noinline]] const MemberReader::Byte* MemberReader::fail() {
  step_ = Step::kFailed;
  for (Candidate& candidate : candidates_) candidate = Candidate{};
  name_ = std::string();
  return nullptr;
}

}  // namespace telemetry
