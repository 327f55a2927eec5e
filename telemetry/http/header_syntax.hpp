#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telemetry::http {

// Judges a request header by the syntax of its request line and field lines as its bytes
// arrive, so that bytes that can never become a request (another protocol, binary noise, a
// request line with no version) are refused at once, and finds where the header ends. Empty
// lines before the request line are passed over. It refuses nothing that the parser would take,
// and the verdict on a byte string does not depend on how it was cut.
//
//   request-line  = method SP request-target SP "HTTP/1." DIGIT CRLF
//   method        = 1*tchar
//   request-target = 1*( %x21-7E / %x80-FF )
//   field-line    = field-name ":" *( HTAB / %x20-7E / %x80-FF ) CRLF
//   field-name    = 1*tchar
//   header        = *CRLF request-line *field-line CRLF
//
// A field line that begins with white space (a folded line) is refused: folding is obsolete,
// and a hop that unfolds it would read the fields otherwise than we do.
class HeaderSyntax {
 public:
  enum class Verdict {
    kSoundSoFar,  // the bytes at hand can still become a header
    kEnded,       // a whole header, ending at end()
    kRefused,     // no further byte could make these bytes a header
  };

  // Judges `header`, the bytes at hand from the start of the request: the same bytes as at the
  // last call and perhaps more. Only what came since is looked at. Cannot fail.
  Verdict judge(std::string_view header);

  // Where the request line begins, past the empty lines before it.
  std::size_t start() const { return start_; }
  // Just past the empty line that ends the header, once judge() said kEnded.
  std::size_t end() const { return checked_; }
  // Where the digit of the version's minor number stands, once the request line has ended.
  std::size_t minorDigit() const { return minor_digit_; }

 private:
  enum class State : std::uint8_t {
    kLineStart,  // before the request line: an empty line or the method
    kLeadingLF,  // after the CR of an empty line before the request line
    kMethod,
    kTargetStart,
    kTarget,
    kVersion,  // `version_matched_` bytes of "HTTP/1." matched so far
    kMinor,
    kRequestLineCR,
    kLineLF,  // after the CR that ends the request line or a field line
    kFieldStart,
    kFieldName,
    kFieldValue,
    kEndLF,  // after the CR of the empty line that ends the header
    kEnded,
    kRefused,
  };

  State step(State state, char c, std::uint32_t at);

  // Offsets within a header, which ends within its bound of a little over 1 MiB: kept small, as
  // every connection in the middle of a header holds them.
  std::uint32_t checked_ = 0;
  std::uint32_t start_ = 0;
  std::uint32_t minor_digit_ = 0;
  State state_ = State::kLineStart;
  std::uint8_t version_matched_ = 0;
};

}  // namespace telemetry::http
