#include "telemetry/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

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

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Eight bytes as one word, the first of them in the lowest bits, so that the lowest marked byte
// of a mask below is the first in the text.
std::uint64_t loadWord(const void* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The masks below mark a byte by its high bit. A borrow can also mark bytes after a marked one,
// never before it, so the lowest mark is always right.
constexpr std::uint64_t bytesBelow(std::uint64_t word, std::uint8_t limit) {
  return (word - kEachByte * limit) & ~word & kHighBits;
}

constexpr std::uint64_t bytesEqual(std::uint64_t word, Byte b) {
  return bytesBelow(word ^ (kEachByte * b), 1);
}

constexpr std::uint64_t nonPlainStringBytes(std::uint64_t word) {
  return bytesBelow(word, 0x20) | bytesEqual(word, '"') | bytesEqual(word, '\\');
}

// Bytes that unescaping may copy without looking further: ASCII other than the backslash.
constexpr std::uint64_t nonVerbatimBytes(std::uint64_t word) {
  return (word & kHighBits) | bytesEqual(word, '\\');
}

constexpr std::size_t firstMarked(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// Reads four hexadecimal digits that are known to be there.
char32_t hexQuad(const char* digits) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 4 | char32_t(kHexDigits[Byte(digits[i])]);
  return value;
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

// Copies the leading run of `[p, end)` that stands as it is (ASCII but the backslash) to `dst`,
// which has room for all of `[p, end)`, and returns the ends of both runs.
std::pair<const char*, char*> copyVerbatimAscii(const char* p, const char* end, char* dst) {
  for (; end - p >= 8; p += 8, dst += 8) {
    const std::uint64_t word = loadWord(p);
    std::memcpy(dst, p, 8);
    const std::uint64_t marked = nonVerbatimBytes(word);
    if (marked != 0) {
      const std::size_t run = firstMarked(marked);
      return {p + run, dst + run};
    }
  }
  for (; p != end && Byte(*p) < 0x80 && *p != '\\'; ++p, ++dst) *dst = *p;
  return {p, dst};
}

// Writes the text of a well-formed string's content over `out`. Only a repaired raw byte makes
// the text longer than its source (one byte gives three), so `out` is sized to the source and
// grows only there: until then the room left is at least the source left, which lets a short
// copy move a whole word.
void assignUnescaped(std::string& out, std::string_view raw) {
  constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  out.resize(raw.size());
  const char* p = raw.data();
  const char* const end = p + raw.size();
  char* dst = out.data();
  std::string encoded;  // one character, at most four bytes: held inline, never allocated
  while (p != end) {
    const Byte c = Byte(*p);
    if (c < 0x80 && c != '\\') {
      std::tie(p, dst) = copyVerbatimAscii(p, end, dst);
      continue;
    }
    if (c == '\\') {
      if (const char simple = kSimpleEscapes[Byte(p[1])]; simple != 0) {
        *dst++ = simple;
        p += 2;
        continue;
      }
      const char32_t character = takeUnicodeEscape(p, end);
      if (character < 0x80) {
        *dst++ = char(character);
        continue;
      }
      encoded.clear();
      utf8::append(encoded, character);
      dst = std::copy(encoded.begin(), encoded.end(), dst);
      continue;
    }
    const utf8::Decoded decoded = utf8::decode({p, static_cast<std::size_t>(end - p)});
    if (decoded.valid) {
      if (end - p >= 8) {
        std::memcpy(dst, p, 8);
      } else {
        std::copy_n(p, decoded.length, dst);
      }
      dst += decoded.length;
    } else {
      const std::size_t written = static_cast<std::size_t>(dst - out.data());
      out.resize(out.size() + kReplacementBytes.size() - 1);
      dst = out.data() + written;
      std::memcpy(dst, kReplacementBytes.data(), kReplacementBytes.size());
      dst += kReplacementBytes.size();
    }
    p += decoded.length;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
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

// The index of the field that a member name names: exact match first, then without regard to
// case; members.size() when it names none.
std::size_t fieldNamed(std::string_view raw_name, std::span<const StringMember> members) {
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
      : members_(members), first_(first) {}

  void take(std::string_view raw_name, std::string_view raw_value) {
    const std::size_t field = fieldNamed(raw_name, members_);
    if (field != members_.size() && field >= first_ && field - first_ < kFieldsPerScan) {
      taken_[field - first_] = raw_value;
    }
  }

  void assignTaken() const {
    for (std::size_t i = 0; i < kFieldsPerScan; ++i) {
      if (taken_[i]) assignUnescaped(*members_[first_ + i].value, *taken_[i]);
    }
  }

 private:
  std::span<const StringMember> members_;
  std::size_t first_;
  std::array<std::optional<std::string_view>, kFieldsPerScan> taken_{};
};

// Whether each open level is an object or an array: one bit per level, so that the memory
// that nesting takes is fixed.
class NestingLevels {
 public:
  std::size_t depth() const { return depth_; }

  bool inObject() const { return (word(depth_ - 1) & levelBit(depth_ - 1)) != 0; }

  bool openObject() {
    if (depth_ == kMaxDepth) return false;
    word(depth_) |= levelBit(depth_);
    ++depth_;
    return true;
  }

  bool openArrays(std::size_t count) {
    if (count > kMaxDepth - depth_) return false;
    if (count == 1) {
      word(depth_) &= ~levelBit(depth_);
    } else {
      forEachWord(depth_, depth_ + count,
                  [](std::uint64_t& word, std::uint64_t bits) { word &= ~bits; });
    }
    depth_ += count;
    return true;
  }

  bool closeObject() {
    if (!inObject()) return false;
    --depth_;
    return true;
  }

  // Closes `count` levels, which must all be arrays.
  bool closeArrays(std::size_t count) {
    if (count > depth_) return false;
    if (count == 1) {
      if (inObject()) return false;
      --depth_;
      return true;
    }
    bool object_among = false;
    forEachWord(depth_ - count, depth_, [&object_among](std::uint64_t& word, std::uint64_t bits) {
      object_among = object_among || (word & bits) != 0;
    });
    if (object_among) return false;
    depth_ -= count;
    return true;
  }

 private:
  std::uint64_t& word(std::size_t level) { return object_bits_[level / 64]; }
  const std::uint64_t& word(std::size_t level) const { return object_bits_[level / 64]; }
  static std::uint64_t levelBit(std::size_t level) { return std::uint64_t{1} << (level % 64); }

  // Calls `apply(word, bits)` for each word of object_bits_ that holds levels in [first, last),
  // with the bits of those levels.
  template <typename Apply>
  void forEachWord(std::size_t first, std::size_t last, Apply apply) {
    while (first < last) {
      const std::size_t count = std::min(last - first, 64 - first % 64);
      apply(word(first), ~std::uint64_t{0} >> (64 - count) << (first % 64));
      first += count;
    }
  }

  std::size_t depth_ = 0;
  // Bit d is set when level d + 1 is an object.
  std::array<std::uint64_t, (kMaxDepth + 63) / 64> object_bits_{};
};

const Byte* skipWhitespace(const Byte* p, const Byte* end) {
  while (p != end && isWhitespace(*p)) ++p;
  return p;
}

// The end of the run of plain string bytes at `p`. The first byte is looked at alone, so that
// escapes in a row cost no word-at-a-time scan.
const Byte* skipPlainStringBytes(const Byte* p, const Byte* end) {
  if (p == end || !kPlainStringBytes[*p]) return p;
  for (; end - p >= 8; p += 8) {
    const std::uint64_t marked = nonPlainStringBytes(loadWord(p));
    if (marked != 0) return p + firstMarked(marked);
  }
  while (p != end && kPlainStringBytes[*p]) ++p;
  return p;
}

bool isHexQuad(const Byte* p) {
  return (kHexDigits[p[0]] | kHexDigits[p[1]] | kHexDigits[p[2]] | kHexDigits[p[3]]) >= 0;
}

// From the first byte of a string's content to just past its closing quotation mark; nullptr
// if the string is not well-formed.
const Byte* skipString(const Byte* p, const Byte* end) {
  for (;;) {
    p = skipPlainStringBytes(p, end);
    if (p == end) return nullptr;
    const Byte c = *p++;
    if (c == '"') return p;
    if (c != '\\' || p == end) return nullptr;
    if (kSimpleEscapes[*p] != 0) {
      ++p;
    } else if (*p == 'u' && end - p >= 5 && isHexQuad(p + 1)) {
      p += 5;
    } else {
      return nullptr;
    }
  }
}

// One digit or more; nullptr if there is none.
const Byte* skipDigits(const Byte* p, const Byte* end) {
  const Byte* first = p;
  while (p != end && isDigit(*p)) ++p;
  return p != first ? p : nullptr;
}

// Numbers are checked against the grammar only; their digits may run to any length.
const Byte* skipNumber(const Byte* p, const Byte* end) {
  if (*p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (p = skipDigits(p, end); p == nullptr) {
    return nullptr;
  }
  if (p != end && *p == '.') {
    if (p = skipDigits(p + 1, end); p == nullptr) return nullptr;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    p = skipDigits(p, end);
  }
  return p;
}

const Byte* skipLiteral(const Byte* p, const Byte* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// The length of the run of the byte at `p`, which is `b`.
std::size_t runLength(const Byte* p, const Byte* end, Byte b) {
  const Byte* q = p + 1;
  if (q == end || *q != b) return 1;
  for (; end - q >= 8; q += 8) {
    const std::uint64_t differing = loadWord(q) ^ (kEachByte * b);
    if (differing != 0) return static_cast<std::size_t>(q - p) + firstMarked(differing);
  }
  while (q != end && *q == b) ++q;
  return static_cast<std::size_t>(q - p);
}

std::string_view textOf(const Byte* first, const Byte* last) {
  return {reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first)};
}

// One pass over `body`: whether it is well-formed, with the string values of the outermost
// object's members handed to `fields` along the way. Runs of brackets are opened and closed
// at once.
bool scanBody(std::string_view body, TrackedFields& fields) {
  enum class Expect : std::uint8_t { kValue, kMemberName, kAfterValue };
  const Byte* p = reinterpret_cast<const Byte*>(body.data());
  const Byte* const end = p + body.size();
  NestingLevels levels;
  Expect expect = Expect::kValue;
  for (;;) {
    p = skipWhitespace(p, end);
    if (p == end) return expect == Expect::kAfterValue && levels.depth() == 0;
    switch (expect) {
      case Expect::kValue:
        switch (*p) {
          case '[': {
            const std::size_t run = runLength(p, end, '[');
            if (!levels.openArrays(run)) return false;
            p = skipWhitespace(p + run, end);
            expect = p != end && *p == ']' ? Expect::kAfterValue : Expect::kValue;
            break;
          }
          case '{':
            if (!levels.openObject()) return false;
            p = skipWhitespace(p + 1, end);
            expect = p != end && *p == '}' ? Expect::kAfterValue : Expect::kMemberName;
            break;
          case '"':
            p = skipString(p + 1, end);
            expect = Expect::kAfterValue;
            break;
          case 't':
            p = skipLiteral(p, end, "true");
            expect = Expect::kAfterValue;
            break;
          case 'f':
            p = skipLiteral(p, end, "false");
            expect = Expect::kAfterValue;
            break;
          case 'n':
            p = skipLiteral(p, end, "null");
            expect = Expect::kAfterValue;
            break;
          default:
            p = skipNumber(p, end);
            expect = Expect::kAfterValue;
            break;
        }
        break;
      case Expect::kMemberName: {
        if (*p != '"') return false;
        const Byte* name = p + 1;
        p = skipString(name, end);
        if (p == nullptr) return false;
        const std::string_view raw_name = textOf(name, p - 1);
        p = skipWhitespace(p, end);
        if (p == end || *p != ':') return false;
        p = skipWhitespace(p + 1, end);
        expect = Expect::kValue;
        if (levels.depth() == 1 && p != end && *p == '"') {
          const Byte* value = p + 1;
          p = skipString(value, end);
          if (p == nullptr) return false;
          fields.take(raw_name, textOf(value, p - 1));
          expect = Expect::kAfterValue;
        }
        break;
      }
      case Expect::kAfterValue:
        if (levels.depth() == 0) return false;
        switch (*p) {
          case ',':
            ++p;
            expect = levels.inObject() ? Expect::kMemberName : Expect::kValue;
            break;
          case ']': {
            const std::size_t run = runLength(p, end, ']');
            if (!levels.closeArrays(run)) return false;
            p += run;
            break;
          }
          case '}':
            if (!levels.closeObject()) return false;
            ++p;
            break;
          default:
            return false;
        }
        break;
    }
    if (p == nullptr) return false;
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
