#pragma once

// The reader's instruction-set layer: 16-byte SSE2 blocks, which every x86-64 processor has,
// and 32-byte AVX2 blocks where the processor has them. Above this header the reader works on
// 64-bit masks only, one bit per byte of a 64-byte window, the first byte in bit 0.

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace telemetry::json_simd {

using Byte = unsigned char;

using Block = __m128i;
inline constexpr std::size_t kBlockSize = sizeof(Block);

inline Block loadBlock(const void* bytes) {
  return _mm_loadu_si128(static_cast<const Block*>(bytes));
}

inline void storeBlock(void* bytes, Block block) {
  _mm_storeu_si128(static_cast<Block*>(bytes), block);
}

inline Block equalBytes(Block block, char b) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(b)); }

// One bit for each byte of the block whose high bit is set, the first byte in bit 0.
inline std::uint32_t highBitsOf(Block block) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(block));
}

// The bytes of the block at `bytes` that differ from `b`, one bit each.
inline std::uint32_t bytesOtherThan(const void* bytes, char b) {
  return ~highBitsOf(equalBytes(loadBlock(bytes), b)) & 0xFFFF;
}

// The control bytes of a block, those below 0x20.
inline Block controlBytes(Block block) {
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

// The bytes of the block at `bytes` that end a run of plain string content: the quotation
// mark, the backslash and the control bytes.
inline std::uint32_t stringSpecials(const void* bytes) {
  const Block block = loadBlock(bytes);
  return highBitsOf(_mm_or_si128(_mm_or_si128(equalBytes(block, '"'), equalBytes(block, '\\')),
                                 controlBytes(block)));
}

// Four blocks of text, whose bytes a classification marks in one 64-bit mask.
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

  std::uint64_t equal(char b) const {
    return bits([b](Block block) { return equalBytes(block, b); });
  }

 private:
  Block blocks_[4];  // not a std::array, which would lose the vector type's alignment
};

// The bytes of a window of string content that the well-formedness check looks at, 16 bytes
// at a time. The bytes that only matter after a backslash are classified only when asked for,
// as most windows hold no escape.
class StringWindow16 {
 public:
  explicit StringWindow16(const Byte* p) : window_(p) {}

  std::uint64_t quotes() const { return window_.equal('"'); }
  std::uint64_t backslashes() const { return window_.equal('\\'); }
  std::uint64_t controls() const { return window_.bits(controlBytes); }
  std::uint64_t escapeLetters() const { return window_.bits(escapeLetters16); }
  std::uint64_t us() const { return window_.equal('u'); }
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

inline constexpr Byte kControlClass = 0x80;
inline constexpr Byte kUClass = 0x40;
inline constexpr Byte kHexClasses = 0x30;
inline constexpr Byte kEscapeClasses = 0x0F;  // the bytes that may follow a backslash

inline constexpr HalfByteClasses kStringClasses = [] {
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

// The same as StringWindow16, 32 bytes at a time, for processors with AVX2, all classified at
// once: each byte's classes are looked up by its two halves.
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

// Whether this processor has AVX2. A build may leave the wider windows out, so that its tests
// check the windows that every processor runs.
#ifdef TELEMETRY_NO_AVX2
inline constexpr bool kHasAvx2 = false;
#else
inline const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace telemetry::json_simd
