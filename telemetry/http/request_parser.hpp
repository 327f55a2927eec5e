#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>

#include "telemetry/http/header_syntax.hpp"
#include "telemetry/http/host_check.hpp"
#include "telemetry/http/request.hpp"

namespace telemetry::http {

// The request line and the header fields must end within this many bytes: 1 MiB and a
// 4 KiB margin. Counted over the request line and the fields together.
inline constexpr std::size_t kHeaderBound = (1 << 20) + 4096;
// The largest body the service takes in; a larger one would let one client hold the memory
// of a service that faces the internet.
inline constexpr std::uint64_t kBodyBound = 1 << 20;

// Parses one request. It keeps only what the server acts on, rather than a field map, so no
// field length or count can make it throw or allocate beyond the request line; body bytes
// go to the reader that `body` points to (nowhere when null) as they arrive.
// A new parser per request.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  RequestParser() {
    header_limit(kHeaderBound);
    body_limit(boost::none);  // bounded below, and only where the body is read
  }

  std::string method;
  std::string target;
  int version = 11;
  HostFields host;
  int transfer_encodings = 0;    // Transfer-Encoding fields
  bool chunked_alone = false;    // the one Transfer-Encoding is exactly "chunked"
  bool expect_continue = false;  // "Expect: 100-continue"
  bool expect_other = false;     // an Expect that the server cannot meet

  BodyReader* body = nullptr;
  std::uint64_t body_size = 0;  // bytes of body seen so far
  bool too_large = false;       // the body passed kBodyBound

  // Takes the request line and header fields from `input`, the bytes at hand from the start
  // of the request, once the empty line that ends them is there, and returns how many it took:
  // the whole header, with the empty lines before it, and not a byte more, or nothing yet.
  // Every byte is judged by the header's syntax as it comes, the same way however the bytes
  // are cut: while the header can still end well, `ec` is need_more; bytes that no further
  // byte could make a header are bad_line_ending where a line end stands astray, else
  // bad_field. A later minor version of HTTP/1 is read as HTTP/1.1. A whole header that the
  // parser cannot finish is partial_message.
  std::size_t putHeader(string_view input, error_code& ec) {
    switch (syntax_.judge(input)) {
      case HeaderSyntax::Verdict::kSoundSoFar:
        ec = boost::beast::http::error::need_more;
        return 0;
      case HeaderSyntax::Verdict::kRefused: {
        const char astray = input[syntax_.end() - 1];
        ec = astray == '\r' || astray == '\n' ? boost::beast::http::error::bad_line_ending
                                              : boost::beast::http::error::bad_field;
        return 0;
      }
      case HeaderSyntax::Verdict::kEnded:
        break;
    }
    const std::size_t used = syntax_.start() + putWhole(input.substr(0, syntax_.end()), ec);
    if (ec == boost::beast::http::error::need_more) ec = boost::beast::http::error::partial_message;
    return used;
  }

  // Feeds body bytes, as put does, and decides at once, as error::bad_line_ending, chunked
  // framing whose line ends have gone astray: a bare LF or CR in a chunk line or the trailer,
  // or anything but CRLF right after a chunk's data. put would wait for a CRLF that a
  // well-formed stream has already sent, and so could hold the connection forever. Chunk data
  // may hold any bytes; it is never looked at here. Bytes not taken must be passed again, as
  // for put.
  std::size_t putBody(boost::asio::const_buffer bytes, error_code& ec) {
    const std::size_t used = put(bytes, ec);
    if (used > 0) lines_checked_ = 0;
    // Waiting for more of a chunked body's framing: what is left is chunk lines or trailer.
    if (ec == boost::beast::http::error::need_more && chunked() &&
        !lineEndsHold({static_cast<const char*>(bytes.data()) + used, bytes.size() - used})) {
      ec = boost::beast::http::error::bad_line_ending;
    }
    return used;
  }

 private:
  // Gives the parser the whole header in `input` from its request line on, read as HTTP/1.1
  // when its minor version is later; returns how much of it the parser took.
  std::size_t putWhole(string_view input, error_code& ec) {
    const std::size_t minor = syntax_.minorDigit();
    const char* bytes = input.data();
    if (input[minor] == '0' || input[minor] == '1') {
      return put(boost::asio::buffer(bytes + syntax_.start(), input.size() - syntax_.start()), ec);
    }
    const std::array<boost::asio::const_buffer, 3> as_http11 = {
        boost::asio::buffer(bytes + syntax_.start(), minor - syntax_.start()),
        boost::asio::buffer("1", 1),
        boost::asio::buffer(bytes + minor + 1, input.size() - minor - 1)};
    return put(as_http11, ec);
  }

  // Whether `lines`, the unfinished chunk lines or trailer, can still end as they must:
  // each CR followed by LF, each LF preceded by CR, and a CR first after a chunk's data. Checks
  // only the bytes that came since the last call, so a line that trickles in costs its length.
  bool lineEndsHold(string_view lines) {
    if (lines_checked_ == 0 && !lines.empty()) {
      if (lines[0] == '\n' || (after_data_ && lines[0] != '\r')) return false;
    }
    for (std::size_t i = std::max<std::size_t>(lines_checked_, 1); i < lines.size(); ++i) {
      if ((lines[i - 1] == '\r') != (lines[i] == '\n')) return false;
    }
    lines_checked_ = lines.size();
    return true;
  }

  void on_request_impl(boost::beast::http::verb, string_view method_text, string_view target_text,
                       int request_version, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = request_version;
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(boost::beast::http::field f, string_view, string_view value,
                     error_code&) override {
    using boost::beast::http::field;
    if (is_header_done()) return;  // a chunked trailer
    switch (f) {
      case field::host:
        ++host.count;
        host.form = hostForm(value);
        break;
      case field::transfer_encoding:
        ++transfer_encodings;
        chunked_alone = isLoneChunked(value);
        break;
      case field::expect:
        // An HTTP/1.0 client knows no interim replies; its expectation is ignored.
        if (version < 11) break;
        if (boost::beast::iequals(value, "100-continue")) {
          expect_continue = true;
        } else {
          expect_other = true;
        }
        break;
      default:
        break;
    }
  }

  // Whether a Transfer-Encoding value lists "chunked" alone: empty elements of the list are
  // passed over, as a list allows.
  static bool isLoneChunked(string_view value) {
    int codings = 0;
    bool chunked = false;
    while (!value.empty()) {
      const std::size_t comma = std::min(value.find(','), value.size());
      string_view element = value.substr(0, comma);
      value.remove_prefix(std::min(comma + 1, value.size()));
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
        element.remove_prefix(1);
      }
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
        element.remove_suffix(1);
      }
      if (element.empty()) continue;
      ++codings;
      chunked = boost::beast::iequals(element, "chunked");
    }
    return codings == 1 && chunked;
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view bytes, error_code& ec) override { return take(bytes, ec); }

  // A chunk that announces more than the bound allows is refused before its bytes come.
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    after_data_ = after_data_ || size != 0;
    if (size > kBodyBound - body_size) {
      too_large = true;
      ec = boost::beast::http::error::body_limit;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override {
    return take(bytes, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view bytes, error_code& ec) {
    body_size += bytes.size();
    if (body_size > kBodyBound) {
      too_large = true;
      ec = boost::beast::http::error::body_limit;
      return 0;
    }
    if (body) body->take({bytes.data(), bytes.size()});
    return bytes.size();
  }

  HeaderSyntax syntax_;
  bool after_data_ = false;        // a chunk with data has come: its CRLF leads what follows
  std::size_t lines_checked_ = 0;  // of the unfinished lines, already looked at
};

}  // namespace telemetry::http
