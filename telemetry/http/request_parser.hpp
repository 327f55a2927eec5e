#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>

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
  // the whole header and not a byte more, or nothing yet. The parser under it judges the lines
  // of a header that comes at once before its end, but waits for the end of one that comes in
  // parts, and it reads past the end of a request line for the version: given exactly the
  // whole header, it judges the same bytes the same way however they arrive. While the end has
  // not come, `ec` is need_more, or at once bad_line_ending when a bare LF or CR stands where a
  // line must end, which no further byte could mend. A whole header that the parser cannot
  // finish is partial_message.
  std::size_t putHeader(string_view input, error_code& ec) {
    constexpr string_view kEmptyLine = "\r\n\r\n";
    const std::size_t found = input.find(kEmptyLine, header_end_from_);
    if (found == string_view::npos) {
      header_end_from_ = input.size() - std::min(input.size(), kEmptyLine.size() - 1);
      ec = lineEndsHold(input) ? boost::beast::http::error::need_more
                               : boost::beast::http::error::bad_line_ending;
      return 0;
    }
    const std::size_t header = found + kEmptyLine.size();
    const std::size_t used = put(boost::asio::buffer(input.data(), header), ec);
    if (ec == boost::beast::http::error::need_more) ec = boost::beast::http::error::partial_message;
    // A header that the parser refuses is refused for a stray line end in its last bytes, if it
    // has one, as it would have been had those bytes come apart from the end of the header.
    if (ec && !lineEndsHold(input.substr(0, header))) {
      ec = boost::beast::http::error::bad_line_ending;
    }
    lines_checked_ = 0;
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
  // Whether `lines`, the unfinished header, chunk lines or trailer, can still end as they must:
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
        chunked_alone = boost::beast::iequals(value, "chunked");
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

  std::size_t header_end_from_ = 0;  // where the search for the header's end goes on
  bool after_data_ = false;          // a chunk with data has come: its CRLF leads what follows
  std::size_t lines_checked_ = 0;    // of the unfinished lines, already looked at
};

}  // namespace telemetry::http
