#include "telemetry/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "telemetry/byte_words.hpp"
#include "telemetry/json_simd.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

using json_simd::Byte;

constexpr std::size_t kMaxDepth = 10000;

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

// Bytes that unescaping may copy without looking further: ASCII other than the backslash.
constexpr std::uint64_t nonVerbatimBytes(std::uint64_t word) {
  return (word & kHighBits) | bytesEqual(word, '\\');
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
// Only a repaired raw byte makes the text longer than its source (one byte gives three), so
// the text is sized to the source and grows only there: the room left after `dst` is never
// less than the source left after `src`, which lets a short run move as a whole block.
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

// Takes the run of bytes from 0x80 up at `at.src`: each valid sequence as it stands, and
// U+FFFD for each byte at which none starts, for which `out` grows.
Unescaping takeNonAsciiRun(std::string& out, Unescaping at, const char* end) {
  constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  while (at.src != end && Byte(*at.src) >= 0x80) {
    const utf8::Decoded decoded = utf8::decode({at.src, static_cast<std::size_t>(end - at.src)});
    if (decoded.valid) {
      if (end - at.src >= 4) {
        std::memcpy(at.dst, at.src, 4);
      } else {
        std::copy_n(at.src, decoded.length, at.dst);
      }
      at = {at.src + decoded.length, at.dst + decoded.length};
      continue;
    }
    const std::size_t written = static_cast<std::size_t>(at.dst - out.data());
    out.resize(out.size() + kReplacementBytes.size() - 1);
    std::memcpy(out.data() + written, kReplacementBytes.data(), kReplacementBytes.size());
    at = {at.src + 1, out.data() + written + kReplacementBytes.size()};
  }
  return at;
}

// Takes the escape, or the run of bytes from 0x80 up, at `at.src`.
Unescaping takeSpecial(std::string& out, Unescaping at, const char* end) {
  return *at.src == '\\' ? takeEscape(at, end) : takeNonAsciiRun(out, at, end);
}

// The source that takeWindow needs from the start of its window on: the window, and a block
// more, which a copy of the window's last run and an escape that begins in it may read.
constexpr std::size_t kWindowReach = Window::kSize + kBlockSize;

// As takeWindow, for a window with bytes from 0x80 up: each special byte is taken in turn.
Unescaping takeMixedWindow(std::string& out, Unescaping at, const char* end,
                           std::uint64_t specials) {
  const char* const window = at.src;
  while (specials != 0) {
    at = takeSpecial(out, copyRunTo(at, window + lowestBit(specials)), end);
    const std::size_t taken = static_cast<std::size_t>(at.src - window);
    if (taken >= Window::kSize) return at;
    specials &= ~std::uint64_t{0} << taken;
  }
  return copyRunTo(at, window + Window::kSize);
}

// Takes a window's worth of source, and the escape or sequence that ends it if that runs on.
// Without bytes from 0x80 up, where each escape begins is known beforehand, so that the
// escapes are taken one after another without waiting for each one's length. A simple
// escape ends before the next one begins, and may end a byte past the window; a \u escape
// can take more (a surrogate pair takes the escape after it too).
Unescaping takeWindow(std::string& out, Unescaping at, const char* end) {
  const char* const window = at.src;
  const char* const window_end = window + Window::kSize;
  const Window bytes(window);
  const std::uint64_t high = bytes.highBits();
  const std::uint64_t backslashes = bytes.equal('\\');
  if (high != 0) return takeMixedWindow(out, at, end, high | backslashes);
  std::uint64_t starts = escapeStarts(backslashes);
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

// Takes the run of plain ASCII at `at.src` and the byte that ends it, near the source's end.
Unescaping takeTailRun(std::string& out, Unescaping at, const char* end) {
  for (; end - at.src >= 8; at.src += 8, at.dst += 8) {
    const std::uint64_t word = byte_words::load(at.src);
    std::memcpy(at.dst, at.src, 8);
    if (const std::uint64_t marked = nonVerbatimBytes(word); marked != 0) {
      const std::size_t run = firstMarked(marked);
      return takeSpecial(out, {at.src + run, at.dst + run}, end);
    }
  }
  for (; at.src != end; ++at.src, ++at.dst) {
    if (Byte(*at.src) >= 0x80 || *at.src == '\\') return takeSpecial(out, at, end);
    *at.dst = *at.src;
  }
  return at;
}

// Writes the text of a well-formed string's content over `out`.
void assignUnescaped(std::string& out, std::string_view raw) {
  out.resize(raw.size());
  const char* const end = raw.data() + raw.size();
  Unescaping at{raw.data(), out.data()};
  while (static_cast<std::size_t>(end - at.src) >= kWindowReach) at = takeWindow(out, at, end);
  while (at.src != end) at = takeTailRun(out, at, end);
  out.resize(static_cast<std::size_t>(at.dst - out.data()));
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

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return Byte(c) < 0x80; });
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
// case; members.size() when it names none. `ascii_fields` says that every field's name is
// ASCII, so that a name which reads as it stands can be compared byte for byte.
std::size_t fieldNamed(std::string_view raw_name, std::span<const StringMember> members,
                       bool ascii_fields) {
  if (ascii_fields && isVerbatimAscii(raw_name)) {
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

// The fields that a scan takes and the last string value that a member of the outermost object
// gave each of them. Nothing reaches the fields before assignTaken.
class TrackedFields {
 public:
  explicit TrackedFields(std::span<const StringMember> members)
      : members_(members.first(std::min(members.size(), kMaxStringMembers))),
        ascii_fields_(std::all_of(members_.begin(), members_.end(),
                                  [](const StringMember& m) { return isAscii(m.name); })) {
    assert(members.size() <= kMaxStringMembers);
  }

  void take(std::string_view raw_name, std::string_view raw_value) {
    const std::size_t field = fieldNamed(raw_name, members_, ascii_fields_);
    if (field != members_.size()) {
      taken_[field] = raw_value;
      taken_fields_ |= 1u << field;
    }
  }

  void assignTaken() const {
    for (unsigned fields = taken_fields_; fields != 0; fields &= fields - 1) {
      const std::size_t i = lowestBit(fields);
      assignUnescaped(*members_[i].value, taken_[i]);
    }
  }

 private:
  std::span<const StringMember> members_;
  bool ascii_fields_;
  std::array<std::string_view, kMaxStringMembers> taken_;
  unsigned taken_fields_ = 0;  // bit i: taken_[i] holds a value
};

// Whether each open level is an object or an array: one bit per level, set for an object, so
// that the memory that nesting takes is fixed. The bits of the levels that are not open are
// kept clear, so that opening and closing arrays only counts, and the innermost object is the
// highest set bit, which a summary bit per word of levels finds at once. A word is cleared
// when the nesting first reaches it, so that a shallow text does not pay for the whole stack.
class NestingLevels {
 public:
  std::size_t depth() const { return depth_; }

  bool inObject() const { return depth_ != 0 && depth_ == object_depth_; }

  bool openObject() {
    if (depth_ == kMaxDepth) return false;
    clearWordsBelow(depth_ + 1);
    object_bits_[depth_ / 64] |= bitOf(depth_);
    summary_[depth_ / 64 / 64] |= bitOf(depth_ / 64);
    object_depth_ = ++depth_;
    return true;
  }

  bool openArrays(std::size_t count) {
    if (count > kMaxDepth - depth_) return false;
    depth_ += count;
    clearWordsBelow(depth_);
    return true;
  }

  bool closeObject() {
    if (!inObject()) return false;
    --depth_;
    std::uint64_t& word = object_bits_[depth_ / 64];
    word &= ~bitOf(depth_);
    if (word == 0) summary_[depth_ / 64 / 64] &= ~bitOf(depth_ / 64);
    object_depth_ = depthOfInnermostObject();
    return true;
  }

  // Closes `count` levels, which must all be arrays.
  bool closeArrays(std::size_t count) {
    if (count > depth_ - object_depth_) return false;
    depth_ -= count;
    return true;
  }

 private:
  static constexpr std::size_t kWords = (kMaxDepth + 63) / 64;

  static std::uint64_t bitOf(std::size_t index) { return std::uint64_t{1} << (index % 64); }

  // Makes the words that hold the levels below `depth` valid.
  void clearWordsBelow(std::size_t depth) {
    const std::size_t words = (depth + 63) / 64;
    if (words <= cleared_words_) return;
    std::fill(object_bits_.begin() + cleared_words_, object_bits_.begin() + words, 0);
    cleared_words_ = words;
  }

  // The depth at which the innermost open object is the last level; 0 when none is open.
  std::size_t depthOfInnermostObject() const {
    for (std::size_t s = summary_.size(); s-- > 0;) {
      if (summary_[s] != 0) {
        const std::size_t word = s * 64 + highestBit(summary_[s]);
        return word * 64 + highestBit(object_bits_[word]) + 1;
      }
    }
    return 0;
  }

  std::size_t depth_ = 0;
  std::size_t object_depth_ = 0;
  std::size_t cleared_words_ = 0;
  // Bit d % 64 of word d / 64 is set when level d + 1 is an object; words from cleared_words_
  // on are not yet valid.
  std::array<std::uint64_t, kWords> object_bits_;
  // Bit w % 64 of summary word w / 64 is set when word w of object_bits_ has a bit set.
  std::array<std::uint64_t, (kWords + 63) / 64> summary_{};
};

inline const Byte* skipWhitespace(const Byte* p, const Byte* end) {
  while (p != end && isWhitespace(*p)) ++p;
  return p;
}

bool isHexQuad(const Byte* p) {
  return (kHexDigits[p[0]] | kHexDigits[p[1]] | kHexDigits[p[2]] | kHexDigits[p[3]]) >= 0;
}

// From the backslash at `p` to just past its escape; nullptr if the escape is not well-formed.
const Byte* skipEscape(const Byte* p, const Byte* end) {
  if (end - p < 2) return nullptr;
  if (kSimpleEscapes[p[1]] != 0) return p + 2;
  if (p[1] == 'u' && end - p >= 6 && isHexQuad(p + 2)) return p + 6;
  return nullptr;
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

// As skipString, for a string that starts near the end of the text.
const Byte* skipStringTail(const Byte* p, const Byte* end) {
  for (;;) {
    p = skipPlainStringBytes(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\') return nullptr;
    if (p = skipEscape(p, end); p == nullptr) return nullptr;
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
[[gnu::always_inline]] inline const Byte* skipStringWindows(const Byte* p, const Byte* end) {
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
    if (bad != 0) return nullptr;
    if (closing != 0) return p + lowestBit(closing) + 1;
    escaped_first = starts >> 63;
    p += Window::kSize;
  }
  // The last escape of the last window may run on: the rest is read from its backslash.
  if (starts != 0) p -= Window::kSize - highestBit(starts);
  return skipStringTail(p, end);
}

[[gnu::target("avx2")]] const Byte* skipStringWindows32(const Byte* p, const Byte* end) {
  return skipStringWindows<json_simd::StringWindow32>(p, end);
}

// From the first byte of a string's content to just past its closing quotation mark; nullptr
// if the string is not well-formed. A short string without escapes is done with one block.
const Byte* skipString(const Byte* p, const Byte* end) {
  if (static_cast<std::size_t>(end - p) >= kBlockSize) {
    const std::uint32_t specials = json_simd::stringSpecials(p);
    if (specials != 0 && p[lowestBit(specials)] == '"') return p + lowestBit(specials) + 1;
  }
  return json_simd::kHasAvx2 ? skipStringWindows32(p, end)
                             : skipStringWindows<json_simd::StringWindow16>(p, end);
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

// The fraction and exponent of a number, from the byte after its integer part.
const Byte* skipNumberTail(const Byte* p, const Byte* end) {
  if (*p == '.') {
    const Byte* const digits = p + 1;
    if (p = skipDigits(digits, end); p == digits) return nullptr;
    if (p == end) return p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const Byte* const digits = p;
    if (p = skipDigits(digits, end); p == digits) return nullptr;
  }
  return p;
}

// Numbers are checked against the grammar only; their digits may run to any length.
inline const Byte* skipNumber(const Byte* p, const Byte* end) {
  // A number of one digit, as most numbers of a large body are, is seen at once.
  if (end - p >= 2 && isDigit(*p) && !kNumberContinues[p[1]]) return p + 1;
  if (*p == '-' && ++p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    p = skipDigits(p + 1, end);
  } else {
    return nullptr;
  }
  if (p == end || !kNumberTails[*p]) return p;
  return skipNumberTail(p, end);
}

const Byte* skipLiteral(const Byte* p, const Byte* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// How many times the byte at `p`, which is `b`, repeats from `p` on. A run that ends within a
// block is counted with one comparison.
inline std::size_t countRepeats(const Byte* p, const Byte* end, Byte b) {
  if (static_cast<std::size_t>(end - p) >= kBlockSize) {
    const std::uint32_t others = json_simd::bytesOtherThan(p, char(b));
    if (others != 0) return lowestBit(others);
  }
  const Byte* q = p + 1;
  if (q == end || *q != b) return 1;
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

// One pass over a body: whether it is well-formed, with the string values of the outermost
// object's members handed to the tracked fields along the way. Each round takes a member name
// where one is due, then one value, and then whatever ends with that value: the levels that it
// closes and the comma before the next round. Runs of brackets are opened and closed at once.
// White space is skipped after each token rather than before, so that each step starts on the
// byte that tells what comes.
class BodyScan {
 public:
  BodyScan(std::string_view body, TrackedFields& fields)
      : start_(reinterpret_cast<const Byte*>(body.data())),
        end_(start_ + body.size()),
        fields_(fields) {}

  bool wellFormed() {
    Next next = Next::kValue;
    const Byte* p = skipWhitespace(start_, end_);
    for (;;) {
      std::string_view name;  // the name of a member of the outermost object
      if (next == Next::kName && (p = memberName(p, name)) == nullptr) return false;
      if ((p = value(p, name, next)) == nullptr) return false;
      if (next != Next::kClose) continue;
      if ((p = closeLevels(p, next)) == nullptr) return false;
      if (next == Next::kEnd) return p == end_;
    }
  }

 private:
  // What a round starts with, or that the outermost value has ended.
  enum class Next { kName, kValue, kClose, kEnd };

  // The member name at `p` and its colon, to the value after them; nullptr if they are not
  // well-formed. `name` is set when the member is one of the outermost object's.
  const Byte* memberName(const Byte* p, std::string_view& name) {
    if (p == end_ || *p != '"') return nullptr;
    const Byte* const content = p + 1;
    if (p = skipString(content, end_); p == nullptr) return nullptr;
    if (levels_.depth() == 1) name = textOf(content, p - 1);
    p = skipWhitespace(p, end_);
    if (p == end_ || *p != ':') return nullptr;
    return skipWhitespace(p + 1, end_);
  }

  // The value at `p`, or the brackets that open it, to what follows; nullptr if it is not
  // well-formed. `next` becomes what follows: after a value that opens levels, the first member
  // name or value inside, unless the level is closed at once.
  const Byte* value(const Byte* p, std::string_view name, Next& next) {
    if (p == end_) return nullptr;
    switch (*p) {
      case '[': {
        const std::size_t run = countRepeats(p, end_, '[');
        if (!levels_.openArrays(run)) return nullptr;
        p = skipWhitespace(p + run, end_);
        next = p != end_ && *p == ']' ? Next::kClose : Next::kValue;
        return p;
      }
      case '{':
        if (!levels_.openObject()) return nullptr;
        p = skipWhitespace(p + 1, end_);
        next = p != end_ && *p == '}' ? Next::kClose : Next::kName;
        return p;
      case '"': {
        const Byte* const content = p + 1;
        p = skipString(content, end_);
        if (p != nullptr && name.data() != nullptr) fields_.take(name, textOf(content, p - 1));
        break;
      }
      case 't':
        p = skipLiteral(p, end_, "true");
        break;
      case 'f':
        p = skipLiteral(p, end_, "false");
        break;
      case 'n':
        p = skipLiteral(p, end_, "null");
        break;
      default:
        p = skipNumber(p, end_);
        break;
    }
    next = Next::kClose;
    return p;
  }

  // The levels that close after a value at `p`, and the comma after them if one follows, to the
  // start of the next round; nullptr if they are not well-formed. `next` becomes what the next
  // round starts with, or kEnd after the outermost value, with `p` past the white space after it.
  const Byte* closeLevels(const Byte* p, Next& next) {
    for (;;) {
      p = skipWhitespace(p, end_);
      if (levels_.depth() == 0) {
        next = Next::kEnd;
        return p;
      }
      if (p == end_) return nullptr;
      if (*p == ',') {
        next = levels_.inObject() ? Next::kName : Next::kValue;
        return skipWhitespace(p + 1, end_);
      }
      if (*p == ']') {
        const std::size_t run = countRepeats(p, end_, ']');
        if (!levels_.closeArrays(run)) return nullptr;
        p += run;
      } else if (*p == '}') {
        if (!levels_.closeObject()) return nullptr;
        ++p;
      } else {
        return nullptr;
      }
    }
  }

  const Byte* const start_;
  const Byte* const end_;
  TrackedFields& fields_;
  NestingLevels levels_;
};

}  // namespace

bool readStringMembers(std::string_view body, std::span<const StringMember> members) {
  TrackedFields fields(members);
  if (!BodyScan(body, fields).wellFormed()) return false;
  fields.assignTaken();
  return true;
}

}  // namespace telemetry
