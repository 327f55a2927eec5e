#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/json_nesting.hpp"

namespace telemetry {

// The most string members that one reading takes.
inline constexpr std::size_t kMaxStringMembers = 2;

// A string member of the outermost object that the reader takes, and where its text goes.
struct StringMember {
  std::string_view name;  // lower-case ASCII
  std::string* value;
};

// The report reading rules, over a body as its pieces arrive.
//
// Nothing is assigned unless the whole body is one well-formed JSON text (strict RFC 8259,
// nesting at most 10000 deep, no byte-order mark) whose value is an object. Then each member
// of that object, in order, whose unescaped name equals a member name exactly, or else without
// regard to case (ASCII letters, U+017F for s, U+212A for k), and whose value is a string,
// replaces that member's text; null and values of other kinds leave it as it was. Unescaping
// joins surrogate pairs and gives U+FFFD for a lone surrogate escape and for each raw byte at
// which no valid UTF-8 sequence begins, so every assigned text is valid UTF-8.
//
// The reader keeps its fixed state (about 1.5 KiB, whatever the nesting); for each member, the
// text of the last string value that may still become its text, unescaped as it comes and
// repaired only once it is taken, so that it holds no more than the body has sent of that
// value; and a member name of the outermost object that a piece's end cuts, while it is short
// enough to match (six bytes for each byte of the longest member name). Everything else is
// checked and dropped as it is read. Cannot fail.
class MemberReader {
 public:
  // `members`, at most kMaxStringMembers of them, must outlive the reader.
  explicit MemberReader(std::span<const StringMember> members);

  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // Reads the next piece of the body. A piece may end anywhere, inside a token too; nothing of
  // it is referred to after the call. Pieces after the body is known not to be well-formed
  // are not looked at.
  void feed(std::string_view piece);

  // Ends the body: returns whether the pieces fed form a well-formed text, and only then
  // assigns the members taken. Called once, after the last piece.
  bool finish();

  // The memory that the reader holds, its fixed state included.
  std::size_t heldBytes() const;

 private:
  using Byte = unsigned char;

  // Where the reading stands between two bytes.
  enum class Step : std::uint8_t {
    kValue,       // a value is next
    kName,        // a member name is next
    kValueOrEnd,  // after "[": a value or "]"
    kNameOrEnd,   // after "{": a member name or "}"
    kColon,       // after a member name
    kClose,       // after a value: ",", "]", "}" or, after the outermost value, nothing
    kString,      // inside a string
    kNumber,      // inside a number
    kLiteral,     // inside true, false or null
    kEnd,         // after the outermost value: only white space may follow
    kFailed,      // not well-formed, whatever follows
  };

  // What a string is to the reading, which says what becomes of its bytes.
  enum class StringRole : std::uint8_t {
    kValue,      // a value that no member takes: checked only
    kName,       // a member name inside a nested value: checked only
    kOuterName,  // a member name of the outermost object: kept until it is matched
    kCandidate,  // a value that a member takes if nothing replaces it: kept
  };

  // The part of a number that its last byte read ends.
  enum class NumberPart : std::uint8_t {
    kMinus,
    kZero,  // a leading 0, which no digit may follow
    kInteger,
    kPoint,
    kFraction,
    kExponentMark,
    kExponentSign,
    kExponent,
  };

  // The text of the last string value of a member, unescaped as its pieces come; its bytes
  // from 0x80 up are repaired when it is taken. A long text is held in blocks, so that it
  // grows without being copied and holds little more than the body has sent of it.
  struct Candidate {
    std::vector<std::string> full_blocks;
    std::string text;  // the block being written
    // The bytes of an escape that a piece's end cut short, fewer than 12, and
    // room to join the first bytes of the next piece to them.
    std::array<char, 32> cut;
    std::uint8_t cut_size = 0;
    bool taken = false;  // the value's closing quotation mark was read

    // Forgets the text and what was cut of it, keeping the room of the block being written.
    void clearText() {
      full_blocks.clear();
      text.clear();
      cut_size = 0;
    }
  };

  static constexpr std::size_t kNoMember = kMaxStringMembers;

  // The steps of the reading, over the bytes from `p` to `end`. Each returns where the next
  // step starts, or nullptr when the piece has no more for it, or the body is not well-formed;
  // `step_` then says which.
  void scan(const Byte* p, const Byte* end);
  const Byte* resume(const Byte* p, const Byte* end);
  const Byte* memberName(const Byte* p, const Byte* end);
  const Byte* afterName(const Byte* p, const Byte* end);
  const Byte* value(const Byte* p, const Byte* end, Step& next);
  const Byte* closeLevels(const Byte* p, const Byte* end, Step& next);
  const Byte* number(const Byte* p, const Byte* end);
  const Byte* literal(const Byte* p, const Byte* end, std::string_view rest);
  const Byte* cutString(StringRole role, const Byte* content, const Byte* end);
  const Byte* resumeString(const Byte* p, const Byte* end);
  const Byte* resumeNumber(const Byte* p, const Byte* end);
  static bool isWholeNumber(NumberPart part);

  void takeWhole(Candidate& candidate, std::string_view raw);
  void takeCutPart(const Byte* first, const Byte* last, bool ends_string);
  static void joinBlocks(Candidate& candidate);
  static void unescapeInto(Candidate& candidate, std::string_view raw, bool ends_string);
  std::size_t memberNamed(std::string_view raw_name) const;
  const Byte* suspend(Step step) {
    step_ = step;
    return nullptr;
  }
  const Byte* fail();

  std::span<const StringMember> members_;
  std::size_t longest_raw_name_;  // the most bytes that a name which matches a member takes
  Step step_ = Step::kValue;
  StringRole string_role_ = StringRole::kValue;
  std::uint8_t escape_rest_ = 0;  // what a string's escape still takes, as the scan counts it
  NumberPart number_part_ = NumberPart::kMinus;
  std::string_view literal_rest_;          // the bytes of a literal that are still to come
  std::size_t name_member_ = kNoMember;    // the member that the last member name names
  std::size_t string_member_ = kNoMember;  // the member that the string being read is for
  std::string name_;  // an outermost member name cut by the end of a piece, while it may match
  bool name_too_long_ = false;
  std::array<Candidate, kMaxStringMembers> candidates_;
  NestingLevels levels_;
};

// Reads a whole `body` by the report reading rules of MemberReader, fed as one piece, and
// returns whether it was well-formed. `members` holds at most kMaxStringMembers members. Cannot
// fail.
bool readStringMembers(std::string_view body, std::span<const StringMember> members);

}  // namespace telemetry
