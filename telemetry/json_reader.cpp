#include "telemetry/json_reader.hpp"

// The scans below work on 16-byte SSE2 blocks, which every x86-64 processor has; the string
// check works on 32-byte AVX2 blocks instead where the processor has them.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "telemetry/byte_words.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

using Byte = unsigned char;

constexpr std::size_t kMaxDepth = 10000;

// The fields that one scan tracks. A longer list is taken group by group, one scan of the body
// per group, so that a scan needs no allocation whatever the caller asks for.
constexpr std::size_t kFieldsPerScan = 8;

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

using Block = __m128i;
constexpr std::size_t kBlockSize = sizeof(Block);

Block loadBlock(const void* bytes) { return _mm_loadu_si128(static_cast<const Block*>(bytes)); }

void storeBlock(void* bytes, Block block) { _mm_storeu_si128(static_cast<Block*>(bytes), block); }

Block equalBytes(Block block, char b) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(b)); }

// One bit for each byte of the block whose high bit is set, the first byte in bit 0.
std::uint32_t highBitsOf(Block block) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(block));
}

// The control bytes of a block, those below 0x20.
Block controlBytes(Block block) {
  return _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
}

// The bytes of a block from `low` to `high`.
inline Block bytesBetween(Block block, char low, char high) {
  const Block offsets = _mm_sub_epi8(block, _mm_set1_epi8(low));
  return _mm_cmpeq_epi8(_mm_min_epu8(offsets, _mm_set1_epi8(char(high - low))), offsets);
}

inline Block hexDigits16(Block block) {
  return _mm_or_si128(bytesBetween(block, '0', '9'),
                      bytesBetween(_mm_or_si128(block, _mm_set1_epi8(0x20)), 'a', 'f'));
}

// The bytes of a block that may follow a backslash in a string.
inline Block escapeLetters16(Block block) {
  const Block quote_or_backslash = _mm_or_si128(equalBytes(block, '"'), equalBytes(block, '\\'));
  const Block solidus_or_b = _mm_or_si128(equalBytes(block, '/'), equalBytes(block, 'b'));
  const Block f_or_n = _mm_or_si128(equalBytes(block, 'f'), equalBytes(block, 'n'));
  const Block r_t_or_u = _mm_or_si128(equalBytes(block, 'r'), bytesBetween(block, 't', 'u'));
  return _mm_or_si128(_mm_or_si128(quote_or_backslash, solidus_or_b),
                      _mm_or_si128(f_or_n, r_t_or_u));
}

// The bytes of a block that end a run of plain string content.
std::uint32_t stringSpecials(Block block) {
  return highBitsOf(_mm_or_si128(_mm_or_si128(equalBytes(block, '"'), equalBytes(block, '\\')),
                                 controlBytes(block)));
}

// Four blocks of text, whose bytes a classification marks in one 64-bit mask, the first byte
// in bit 0.
class Window {
 public:
  static constexpr std::size_t kSize = 4 * kBlockSize;

  explicit Window(const void* bytes) {
    for (std::size_t i = 0; i < 4; ++i) {
      blocks_[i] = loadBlock(static_cast<const char*>(bytes) + i * kBlockSize);
    }
  }

  template <typename Classify>
  std::uint64_t bits(Classify classify) const {
    return std::uint64_t{highBitsOf(classify(blocks_[0]))} |
           std::uint64_t{highBitsOf(classify(blocks_[1]))} << 16 |
           std::uint64_t{highBitsOf(classify(blocks_[2]))} << 32 |
           std::uint64_t{highBitsOf(classify(blocks_[3]))} << 48;
  }

 private:
  Block blocks_[4];  // not a std::array, which would lose the vector type's alignment
};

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

// Writes the UTF-8 encoding of a scalar value at `dst` and returns the end of it.
inline char* writeUtf8(char* dst, char32_t c) {
  if (c < 0x80) {
    *dst = char(c);
    return dst + 1;
  }
  if (c < 0x800) {
    dst[0] = char(0xC0 | c >> 6);
    dst[1] = char(0x80 | (c & 0x3F));
    return dst + 2;
  }
  if (c < 0x10000) {
    dst[0] = char(0xE0 | c >> 12);
    dst[1] = char(0x80 | (c >> 6 & 0x3F));
    dst[2] = char(0x80 | (c & 0x3F));
    return dst + 3;
  }
  dst[0] = char(0xF0 | c >> 18);
  dst[1] = char(0x80 | (c >> 12 & 0x3F));
  dst[2] = char(0x80 | (c >> 6 & 0x3F));
  dst[3] = char(0x80 | (c & 0x3F));
  return dst + 4;
}

// Where unescaping stands: the next byte of the source and the next byte of the text.
//
// Only a repaired raw byte makes the text longer than its source (one byte gives three), so
// the text is sized to the source and grows only there: the room left after `dst` is never
// less than the source left after `src`, which lets a short run move as a whole block.
struct Cursor {
  const char* src;
  char* dst;
};

// Copies the plain bytes from `at.src` up to `last`, less than a window away, block by block,
// which may copy up to a block more.
Cursor copyRunTo(Cursor at, const char* last) {
  const std::size_t length = static_cast<std::size_t>(last - at.src);
  storeBlock(at.dst, loadBlock(at.src));
  if (length > kBlockSize) {
    for (std::size_t i = kBlockSize; i < length; i += kBlockSize) {
      storeBlock(at.dst + i, loadBlock(at.src + i));
    }
  }
  return {last, at.dst + length};
}

Cursor takeSurrogateEscape(Cursor at, const char* end) {
  const char32_t character = takeUnicodeEscape(at.src, end);
  return {at.src, writeUtf8(at.dst, character)};
}

inline Cursor takeUnicodeEscapeAt(Cursor at, const char* end) {
  const char32_t unit = hexQuad(at.src + 2);
  if (isSurrogate(unit)) return takeSurrogateEscape(at, end);
  return {at.src + 6, writeUtf8(at.dst, unit)};
}

inline Cursor takeEscape(Cursor at, const char* end) {
  if (const char simple = kSimpleEscapes[Byte(at.src[1])]; simple != 0) {
    *at.dst = simple;
    return {at.src + 2, at.dst + 1};
  }
  return takeUnicodeEscapeAt(at, end);
}

// Takes the run of bytes from 0x80 up at `at.src`: each valid sequence as it stands, and
// U+FFFD for each byte at which none starts, for which `out` grows.
Cursor takeNonAsciiRun(std::string& out, Cursor at, const char* end) {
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
Cursor takeSpecial(std::string& out, Cursor at, const char* end) {
  return *at.src == '\\' ? takeEscape(at, end) : takeNonAsciiRun(out, at, end);
}

// The source that takeWindow needs from the start of its window on: the window, and a block
// more, which a copy of the window's last run and an escape that begins in it may read.
constexpr std::size_t kWindowReach = Window::kSize + kBlockSize;

// As takeWindow, for a window with bytes from 0x80 up: each special byte is taken in turn.
Cursor takeMixedWindow(std::string& out, Cursor at, const char* end, std::uint64_t specials) {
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
Cursor takeWindow(std::string& out, Cursor at, const char* end) {
  const char* const window = at.src;
  const char* const window_end = window + Window::kSize;
  const Window bytes(window);
  const std::uint64_t high = bytes.bits([](Block b) { return b; });
  const std::uint64_t backslashes = bytes.bits([](Block b) { return equalBytes(b, '\\'); });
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
      at = {at.src + 6, writeUtf8(at.dst, unit)};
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
Cursor takeTailRun(std::string& out, Cursor at, const char* end) {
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
  Cursor at{raw.data(), out.data()};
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

// The fields of one scan group and the last string value that a member of the outermost
// object gave each of them. Nothing reaches the fields before assignTaken.
class TrackedFields {
 public:
  TrackedFields(std::span<const StringMember> members, std::size_t first)
      : members_(members),
        first_(first),
        ascii_fields_(std::all_of(members.begin(), members.end(),
                                  [](const StringMember& m) { return isAscii(m.name); })) {}

  void take(std::string_view raw_name, std::string_view raw_value) {
    const std::size_t field = fieldNamed(raw_name, members_, ascii_fields_);
    if (field != members_.size() && field >= first_ && field - first_ < kFieldsPerScan) {
      taken_[field - first_] = raw_value;
      taken_fields_ |= 1u << (field - first_);
    }
  }

  void assignTaken() const {
    for (unsigned fields = taken_fields_; fields != 0; fields &= fields - 1) {
      const std::size_t i = lowestBit(fields);
      assignUnescaped(*members_[first_ + i].value, taken_[i]);
    }
  }

 private:
  std::span<const StringMember> members_;
  std::size_t first_;
  bool ascii_fields_;
  std::array<std::string_view, kFieldsPerScan> taken_;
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

// The bytes of a window of string content that the well-formedness scan looks at, one bit
// per byte, the first byte in bit 0; 16 bytes at a time. The bytes that only matter after a
// backslash are classified only when asked for, as most windows hold no escape.
class StringWindow16 {
 public:
  explicit StringWindow16(const Byte* p) : window_(p) {}

  std::uint64_t quotes() const {
    return window_.bits([](Block b) { return equalBytes(b, '"'); });
  }
  std::uint64_t backslashes() const {
    return window_.bits([](Block b) { return equalBytes(b, '\\'); });
  }
  std::uint64_t controls() const { return window_.bits(controlBytes); }
  std::uint64_t escapeLetters() const { return window_.bits(escapeLetters16); }
  std::uint64_t us() const {
    return window_.bits([](Block b) { return equalBytes(b, 'u'); });
  }
  std::uint64_t hexDigits() const { return window_.bits(hexDigits16); }

 private:
  Window window_;
};

// Classes of the bytes of string content that are looked up by each half of a byte: a byte is
// in the classes that both its halves allow. So each class is a set of high halves times a set
// of low halves, and a set of bytes that is not takes one class per high half.
struct HalfByteClasses {
  std::array<Byte, 16> by_low{};
  std::array<Byte, 16> by_high{};

  constexpr void add(Byte classes, Byte b) {
    by_low[b & 0x0F] |= classes;
    by_high[b >> 4] |= classes;
  }
  constexpr void add(Byte classes, std::string_view bytes) {
    for (const char b : bytes) add(classes, Byte(b));
  }
  constexpr Byte of(Byte b) const { return by_low[b & 0x0F] & by_high[b >> 4]; }
};

constexpr Byte kControlClass = 0x80;
constexpr Byte kUClass = 0x40;
constexpr Byte kHexClasses = 0x30;
constexpr Byte kEscapeClasses = 0x0F;  // the bytes that may follow a backslash

constexpr HalfByteClasses kStringClasses = [] {
  HalfByteClasses classes;
  for (int b = 0; b < 0x20; ++b) classes.add(kControlClass, Byte(b));
  classes.add(kUClass, "u");
  classes.add(0x20, "0123456789");
  classes.add(0x10, "abcdefABCDEF");
  classes.add(0x08, "\"/");
  classes.add(0x04, "\\");
  classes.add(0x02, "bfn");
  classes.add(0x01, "rtu");
  return classes;
}();

static_assert([] {
  for (int i = 0; i < 256; ++i) {
    const Byte b = Byte(i);
    const Byte classes = kStringClasses.of(b);
    if (((classes & kControlClass) != 0) != (b < 0x20) ||
        ((classes & kUClass) != 0) != (b == 'u') ||
        ((classes & kHexClasses) != 0) != (kHexDigits[b] >= 0) ||
        ((classes & kEscapeClasses) != 0) != (kSimpleEscapes[b] != 0 || b == 'u')) {
      return false;
    }
  }
  return true;
}());

// The same, 32 bytes at a time, for processors with AVX2, all classified at once: each byte's
// classes are looked up by its two halves.
class StringWindow32 {
 public:
  [[gnu::target("avx2")]] explicit StringWindow32(const Byte* p)
      : StringWindow32(load(p), load(p + 32)) {}

  std::uint64_t quotes() const { return quotes_; }
  std::uint64_t backslashes() const { return backslashes_; }
  std::uint64_t controls() const { return controls_; }
  std::uint64_t escapeLetters() const { return escape_letters_; }
  std::uint64_t us() const { return us_; }
  std::uint64_t hexDigits() const { return hex_digits_; }

 private:
  using Block32 = __m256i;

  [[gnu::target("avx2")]] static Block32 load(const Byte* p) {
    return _mm256_loadu_si256(reinterpret_cast<const Block32*>(p));
  }

  [[gnu::target("avx2")]] static Block32 classesOf(Block32 block) {
    const Block32 by_low = _mm256_broadcastsi128_si256(loadBlock(kStringClasses.by_low.data()));
    const Block32 by_high = _mm256_broadcastsi128_si256(loadBlock(kStringClasses.by_high.data()));
    const Block32 low_halves = _mm256_and_si256(block, _mm256_set1_epi8(0x0F));
    const Block32 high_halves =
        _mm256_and_si256(_mm256_srli_epi16(block, 4), _mm256_set1_epi8(0x0F));
    return _mm256_and_si256(_mm256_shuffle_epi8(by_low, low_halves),
                            _mm256_shuffle_epi8(by_high, high_halves));
  }

  // One bit for each byte of the two blocks whose high bit is set, the first byte in bit 0.
  [[gnu::target("avx2")]] static std::uint64_t bitsOf(Block32 low, Block32 high) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
  }

  [[gnu::target("avx2")]] static std::uint64_t bitsEqual(Block32 low, Block32 high, char b) {
    return bitsOf(_mm256_cmpeq_epi8(low, _mm256_set1_epi8(b)),
                  _mm256_cmpeq_epi8(high, _mm256_set1_epi8(b)));
  }

  // The bytes in any of the `wanted` classes.
  [[gnu::target("avx2")]] static std::uint64_t bitsInClasses(Block32 low, Block32 high,
                                                             char wanted) {
    const Block32 mask = _mm256_set1_epi8(wanted);
    const Block32 zero = _mm256_setzero_si256();
    return ~bitsOf(_mm256_cmpeq_epi8(_mm256_and_si256(low, mask), zero),
                   _mm256_cmpeq_epi8(_mm256_and_si256(high, mask), zero));
  }

  [[gnu::target("avx2")]] StringWindow32(Block32 low, Block32 high)
      : quotes_(bitsEqual(low, high, '"')), backslashes_(bitsEqual(low, high, '\\')) {
    const Block32 low_classes = classesOf(low);
    const Block32 high_classes = classesOf(high);
    static_assert(kControlClass == 0x80 && kUClass == 0x40);
    controls_ = bitsOf(low_classes, high_classes);
    us_ = bitsOf(_mm256_slli_epi16(low_classes, 1), _mm256_slli_epi16(high_classes, 1));
    hex_digits_ = bitsInClasses(low_classes, high_classes, kHexClasses);
    escape_letters_ = bitsInClasses(low_classes, high_classes, kEscapeClasses);
  }

  std::uint64_t quotes_;
  std::uint64_t backslashes_;
  std::uint64_t controls_;
  std::uint64_t escape_letters_;
  std::uint64_t us_;
  std::uint64_t hex_digits_;
};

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
  return skipStringWindows<StringWindow32>(p, end);
}

// Whether this processor has AVX2. A build may leave the wider scan out, so that its tests
// check the scan that every processor runs.
#ifdef TELEMETRY_NO_AVX2
constexpr bool kHasAvx2 = false;
#else
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// From the first byte of a string's content to just past its closing quotation mark; nullptr
// if the string is not well-formed. A short string without escapes is done with one block.
const Byte* skipString(const Byte* p, const Byte* end) {
  if (static_cast<std::size_t>(end - p) >= kBlockSize) {
    const std::uint32_t specials = stringSpecials(loadBlock(p));
    if (specials != 0 && p[lowestBit(specials)] == '"') return p + lowestBit(specials) + 1;
  }
  return kHasAvx2 ? skipStringWindows32(p, end) : skipStringWindows<StringWindow16>(p, end);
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

// The length of the run of the byte at `p`, which is `b`. A run that ends within a block is
// measured with one comparison.
inline std::size_t runLength(const Byte* p, const Byte* end, Byte b) {
  if (static_cast<std::size_t>(end - p) >= kBlockSize) {
    const std::uint32_t others = ~highBitsOf(equalBytes(loadBlock(p), char(b))) & 0xFFFF;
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

// One pass over `body`: whether it is well-formed, with the string values of the outermost
// object's members handed to `fields` along the way. Each round takes one value, with its
// member name when it is a member's, and then whatever ends with it: the levels that it
// closes and the comma before the next value. Runs of brackets are opened and closed at once.
// White space is skipped after each token rather than before, so that a round starts on the
// byte that tells what the value is.
bool scanBody(std::string_view body, TrackedFields& fields) {
  const Byte* p = reinterpret_cast<const Byte*>(body.data());
  const Byte* const end = p + body.size();
  NestingLevels levels;
  bool member_next = false;
  p = skipWhitespace(p, end);
  for (;;) {
    if (p == end) return false;
    std::string_view taken_name;  // the name of a member of the outermost object
    if (member_next) {
      if (*p != '"') return false;
      const Byte* const name = p + 1;
      if (p = skipString(name, end); p == nullptr) return false;
      if (levels.depth() == 1) taken_name = textOf(name, p - 1);
      p = skipWhitespace(p, end);
      if (p == end || *p != ':') return false;
      p = skipWhitespace(p + 1, end);
      if (p == end) return false;
    }
    switch (*p) {
      case '[': {
        const std::size_t run = runLength(p, end, '[');
        if (!levels.openArrays(run)) return false;
        p = skipWhitespace(p + run, end);
        if (p != end && *p == ']') break;
        member_next = false;
        continue;
      }
      case '{':
        if (!levels.openObject()) return false;
        p = skipWhitespace(p + 1, end);
        if (p != end && *p == '}') break;
        member_next = true;
        continue;
      case '"': {
        const Byte* const value = p + 1;
        p = skipString(value, end);
        if (p != nullptr && taken_name.data() != nullptr) {
          fields.take(taken_name, textOf(value, p - 1));
        }
        break;
      }
      case 't':
        p = skipLiteral(p, end, "true");
        break;
      case 'f':
        p = skipLiteral(p, end, "false");
        break;
      case 'n':
        p = skipLiteral(p, end, "null");
        break;
      default:
        p = skipNumber(p, end);
        break;
    }
    if (p == nullptr) return false;
    for (;;) {
      p = skipWhitespace(p, end);
      if (levels.depth() == 0) return p == end;
      if (p == end) return false;
      if (*p == ',') {
        p = skipWhitespace(p + 1, end);
        member_next = levels.inObject();
        break;
      }
      if (*p == ']') {
        const std::size_t run = runLength(p, end, ']');
        if (!levels.closeArrays(run)) return false;
        p += run;
      } else if (*p == '}') {
        if (!levels.closeObject()) return false;
        ++p;
      } else {
        return false;
      }
    }
  }
}

}  // namespace

bool readStringMembers(std::string_view body, std::span<const StringMember> members) {
  std::size_t first_field = 0;
  do {
    TrackedFields fields(members, first_field);
    if (!scanBody(body, fields)) return false;
    fields.assignTaken();
    first_field += kFieldsPerScan;
  } while (first_field < members.size());
  return true;
}

}  // namespace telemetry
