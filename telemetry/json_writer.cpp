#include "telemetry/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "telemetry/byte_words.hpp"
#include "telemetry/large_buffers.hpp"
#include "telemetry/utf8.hpp"

namespace telemetry {
namespace {

// What each byte asks of the string writer:
//   kPlain          copied as is: printable ASCII other than " \ < > &, and 0x7F
//   kEscape         written as its escape in kAsciiEscapes: \" \\ \b \f \n \r \t, or \u00xx
//                   for the other bytes below 0x20 and for < > &
//   kSequenceStart  from 0x80 up: copied with its sequence when it begins a valid one,
//                   except U+2028 and U+2029, which are written \u2028 and \u2029;
//                   otherwise that one byte is written \ufffd
enum class Action : std::uint8_t { kPlain, kEscape, kSequenceStart };

constexpr std::size_t kLongestEscape = 6;  // \u00xx, \ufffd, \u2028

// The escape of an ASCII byte in its first `size` bytes, padded to one word so that it is
// written with one store; the bytes past `size` are written over by what follows.
struct AsciiEscape {
  std::array<char, 8> bytes;
  std::uint8_t size;
};

constexpr AsciiEscape hexEscape(std::uint8_t byte) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  return {{'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]}, 6};
}

constexpr std::array<AsciiEscape, 0x80> makeAsciiEscapes() {
  std::array<AsciiEscape, 0x80> escapes{};
  for (std::uint8_t b = 0; b < 0x20; ++b) escapes[b] = hexEscape(b);
  for (const std::uint8_t b : {'<', '>', '&'}) escapes[b] = hexEscape(b);
  constexpr std::pair<char, char> kLetters[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
  for (const auto& [byte, letter] : kLetters) {
    escapes[static_cast<std::uint8_t>(byte)] = {{'\\', letter}, 2};
  }
  return escapes;
}

constexpr std::array<AsciiEscape, 0x80> kAsciiEscapes = makeAsciiEscapes();

constexpr std::array<Action, 256> makeByteActions() {
  std::array<Action, 256> actions{};
  for (std::size_t b = 0; b < 0x80; ++b) {
    actions[b] = kAsciiEscapes[b].size == 0 ? Action::kPlain : Action::kEscape;
  }
  for (std::size_t b = 0x80; b < 0x100; ++b) actions[b] = Action::kSequenceStart;
  return actions;
}

constexpr std::array<Action, 256> kByteActions = makeByteActions();

Action actionOf(char byte) { return kByteActions[static_cast<unsigned char>(byte)]; }

// The bytes of `word` that are not plain ASCII, as byte_words marks them: those from 0x80 up,
// those below 0x20, and " \ < > &. Setting bit 0x02 makes < (3C) equal to > (3E), and bit 0x04
// makes " (22) equal to & (26), so that one test finds each pair.
std::uint64_t notPlainMarks(std::uint64_t word) {
  using namespace byte_words;
  return (word & kHighBits) | bytesBelow(word, 0x20) | bytesEqual(word | kEachByte * 0x02, '>') |
         bytesEqual(word | kEachByte * 0x04, '&') | bytesEqual(word, '\\');
}

// Runs of plain ASCII and of U+FFFD are passed over one step at a time for their first few
// bytes or characters, as the short runs between escapes and sequences are best: the processor
// foresees where such a run ends, while the end that a test of many bytes at once gives must be
// waited for. Past that, many at a time.
constexpr std::size_t kShortRun = 8;

// Index of the first byte from `pos` on that is not plain ASCII; text.size() if none. Sixteen
// bytes at a time, then eight, then one.
std::size_t asciiRunEnd(std::string_view text, std::size_t pos) {
  const char* bytes = text.data();
  for (; pos + 16 <= text.size(); pos += 16) {
    const std::uint64_t low = notPlainMarks(byte_words::load(bytes + pos));
    const std::uint64_t high = notPlainMarks(byte_words::load(bytes + pos + 8));
    if ((low | high) != 0) {
      return low != 0 ? pos + byte_words::firstMarked(low)
                      : pos + 8 + byte_words::firstMarked(high);
    }
  }
  if (pos + 8 <= text.size()) {
    if (const std::uint64_t marks = notPlainMarks(byte_words::load(bytes + pos))) {
      return pos + byte_words::firstMarked(marks);
    }
    pos += 8;
  }
  while (pos < text.size() && actionOf(text[pos]) == Action::kPlain) ++pos;
  return pos;
}

bool startsWithReplacement(std::string_view text, std::size_t pos) {
  return text.size() - pos >= utf8::kReplacementBytes.size() &&
         std::memcmp(text.data() + pos, utf8::kReplacementBytes.data(),
                     utf8::kReplacementBytes.size()) == 0;
}

bool startsWithReplacementBlock(std::string_view text, std::size_t pos) {
  if (text.size() - pos < utf8::kEightReplacements.size()) return false;
  const char* bytes = text.data() + pos;
  const char* block = utf8::kEightReplacements.data();
  return byte_words::load(bytes) == byte_words::load(block) &&
         byte_words::load(bytes + 8) == byte_words::load(block + 8) &&
         byte_words::load(bytes + 16) == byte_words::load(block + 16);
}

// Index of the first byte from `pos` on that does not begin U+FFFD; text.size() if none. One
// character at a time for the first few, then 24 bytes at a time.
std::size_t replacementRunEnd(std::string_view text, std::size_t pos) {
  while (true) {
    for (std::size_t i = 0; i < kShortRun; ++i) {
      if (!startsWithReplacement(text, pos)) return pos;
      pos += utf8::kReplacementBytes.size();
    }
    while (startsWithReplacementBlock(text, pos)) pos += utf8::kEightReplacements.size();
  }
}

// Valid in UTF-8 but not in every JavaScript string literal, so they are always escaped.
constexpr bool isLineOrParagraphSeparator(char32_t code_point) {
  return code_point == 0x2028 || code_point == 0x2029;
}

// Index of the first byte from `pos` on that cannot be copied as is; text.size() if none.
// Valid multi-byte sequences are part of the run, so text in any script is copied in bulk.
// The loop takes one step per byte or sequence, each of a length that its branch fixes, until
// a run of ASCII or of U+FFFD is long enough to be worth passing over many at a time.
std::size_t plainRunEnd(std::string_view text, std::size_t pos) {
  std::size_t ascii_in_row = 0;
  while (pos < text.size()) {
    const Action action = actionOf(text[pos]);
    if (action == Action::kPlain) {
      ++pos;
      if (++ascii_in_row == kShortRun) pos = asciiRunEnd(text, pos);
      continue;
    }
    ascii_in_row = 0;
    if (action == Action::kEscape) return pos;
    if (startsWithReplacement(text, pos)) {
      pos = replacementRunEnd(text, pos + utf8::kReplacementBytes.size());
      continue;
    }
    const utf8::Decoded decoded = utf8::decode(text.substr(pos));
    if (!decoded.valid || isLineOrParagraphSeparator(decoded.code_point)) return pos;
    pos += decoded.length;
  }
  return pos;
}

// Gathers the written string in a buffer of its own and appends it to the reply in large
// pieces, so that each escape is a few stores rather than a call; a long run of plain text
// goes to the reply directly. finish() appends what is left.
class StringWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  StringWriter(const StringWriter&) = delete;
  StringWriter& operator=(const StringWriter&) = delete;

  void finish() { flush(); }

  // Where up to `size` bytes, at most kBufferSize, may be written; commit() says where the
  // written ones end. The caller keeps that end in a variable of its own while it writes, as
  // the compiler would have to store and load a member after each byte.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(buffer_.end() - end_) < size) flush();
    return end_;
  }
  void commit(char* end) { end_ = end; }

  void put(char byte) {
    char* out = room(1);
    *out = byte;
    commit(out + 1);
  }

  // Copies the bytes of `text` from `from` up to `to`. A short run is copied as kShortCopy
  // bytes where both the text and the buffer have them, which takes no call.
  void copy(std::string_view text, std::size_t from, std::size_t to) {
    const std::size_t size = to - from;
    if (size > kDirectCopy) {
      flush();
      append({text.data() + from, size});
      return;
    }
    char* out = room(kDirectCopy);
    if (size <= kShortCopy && text.size() - from >= kShortCopy) {
      std::memcpy(out, text.data() + from, kShortCopy);
    } else {
      std::memcpy(out, text.data() + from, size);
    }
    commit(out + size);
  }

  static constexpr std::size_t kBufferSize = 4096;

 private:
  static constexpr std::size_t kDirectCopy = 384;
  static constexpr std::size_t kShortCopy = 16;

  void flush() {
    append({buffer_.data(), static_cast<std::size_t>(end_ - buffer_.data())});
    end_ = buffer_.data();
  }

  // A reply that grows past its room takes room from the thread's large buffers.
  void append(std::string_view bytes) {
    large_buffers::reserve(out_, out_.size() + bytes.size());
    out_.append(bytes);
  }

  std::string& out_;
  std::array<char, kBufferSize> buffer_;
  char* end_ = buffer_.data();
};

// The escape of a sequence that plainRunEnd stopped at: `decoded` is invalid or is U+2028 or
// U+2029. Always kLongestEscape bytes.
std::string_view sequenceEscape(const utf8::Decoded& decoded) {
  if (!decoded.valid) return "\\ufffd";
  return decoded.code_point == 0x2028 ? "\\u2028" : "\\u2029";
}

// Writes at `out` the escapes of the bytes and sequences from `pos` on, which plainRunEnd
// stopped at, up to the next byte or sequence that can be copied as is or up to `end`, and
// returns the index where it stopped. `out` has room for an escape of each byte up to `end`.
std::size_t putEscapes(char*& out, std::string_view text, std::size_t pos, std::size_t end) {
  while (pos < end) {
    const char byte = text[pos];
    const Action action = actionOf(byte);
    if (action == Action::kEscape) {
      const AsciiEscape& escape = kAsciiEscapes[static_cast<std::uint8_t>(byte)];
      std::memcpy(out, escape.bytes.data(), escape.bytes.size());
      out += escape.size;
      ++pos;
      continue;
    }
    if (action == Action::kPlain) break;
    const utf8::Decoded decoded = utf8::decode(text.substr(pos));
    if (decoded.valid && !isLineOrParagraphSeparator(decoded.code_point)) break;
    std::memcpy(out, sequenceEscape(decoded).data(), kLongestEscape);
    out += kLongestEscape;
    pos += decoded.length;
  }
  return pos;
}

// Writes the escapes from `pos` on, as putEscapes does, many at a time, up to the next byte or
// sequence that can be copied as is, and returns the index of it.
std::size_t writeEscapes(StringWriter& writer, std::string_view text, std::size_t pos) {
  constexpr std::size_t kMostAtOnce = 64;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.size(), pos + kMostAtOnce);
    // An ASCII escape is written as the whole of its padded bytes.
    constexpr std::size_t kPadding = sizeof AsciiEscape::bytes - kLongestEscape;
    char* out = writer.room(kMostAtOnce * kLongestEscape + kPadding);
    pos = putEscapes(out, text, pos, end);
    writer.commit(out);
    if (pos < end) break;
  }
  return pos;
}

void appendMessage(std::string& out, const Message& message) {
  out.append(R"({"title":)");
  appendJsonString(out, message.Title);
  out.append(R"(,"msg":)");
  appendJsonString(out, message.Msg);
  out.push_back('}');
}

// The size of the reply when no text needs an escape, so that one allocation usually suffices.
std::size_t unescapedSize(const telemetryResponse& response) {
  constexpr std::size_t kFrame = std::string_view(R"({"problems":[]})"
                                                  "\n")
                                     .size();
  constexpr std::size_t kEntryFrame = std::string_view(R"(,{"title":"","msg":""})").size();
  std::size_t size = kFrame;
  for (const Message& message : response.Problems) {
    size += kEntryFrame + message.Title.size() + message.Msg.size();
  }
  return size;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  StringWriter writer(out);
  writer.put('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run_end = plainRunEnd(text, pos);
    writer.copy(text, pos, run_end);
    pos = writeEscapes(writer, text, run_end);
  }
  writer.put('"');
  writer.finish();
}

void appendJson(std::string& out, const telemetryResponse& response) {
  large_buffers::reserve(out, out.size() + unescapedSize(response));
  out.append(R"({"problems":[)");
  bool first = true;
  for (const Message& message : response.Problems) {
    if (!first) out.push_back(',');
    first = false;
    appendMessage(out, message);
  }
  out.append("]}\n");
}

}  // namespace telemetry
