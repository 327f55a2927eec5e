#include "telemetry/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace telemetry::http {
namespace {

using boost::beast::error_code;

constexpr std::string_view kChunkedHeader =
    "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kReport = R"({"version":"1"})";  // 0xf bytes

// What a chunked body came to once all of it was fed.
struct Fed {
  bool done = false;
  bool broken = false;  // the parser refused the framing
  std::string body;
};

// Gathers the body bytes that the parser hands on.
class Gather final : public BodyReader {
 public:
  explicit Gather(std::string& into) : into_(into) {}
  void start() override {}
  void take(std::string_view piece) override { into_.append(piece); }
  void finish(Reply&, Request&, const BodyEnd&) override {}
  std::size_t heldBytes() const override { return 0; }

 private:
  std::string& into_;
};

// Feeds a chunked request's body in two parts, split at `cut`, as a connection does: the
// bytes that the parser does not take are passed again with those that come after them.
Fed feedBody(std::string_view body, std::size_t cut) {
  RequestParser parser;
  std::string pending(kChunkedHeader);
  error_code ec;
  pending.erase(0, parser.putHeader(pending, ec));
  EXPECT_TRUE(parser.is_header_done()) << ec.message();
  Fed fed;
  Gather gather(fed.body);
  parser.body = &gather;
  parser.eager(true);
  for (const std::string_view part : {body.substr(0, cut), body.substr(cut)}) {
    pending.append(part);
    pending.erase(0, parser.putBody(boost::asio::buffer(pending), ec));
    if (parser.is_done() || (ec && ec != boost::beast::http::error::need_more)) break;
  }
  fed.done = parser.is_done();
  fed.broken = ec && ec != boost::beast::http::error::need_more;
  return fed;
}

TEST(RequestParser, ChunkedBodiesWithLineFeedsInTheirDataAreWhole) {
  const struct {
    std::string_view chunks;
    std::string_view body;
  } kCases[] = {
      {"f\r\n{\"version\":\"1\"}\r\n0\r\n\r\n", kReport},
      {"3\r\n{\n\"\r\n5\r\nv\"\n:\n\r\n4\r\n\"1\"}\r\n0\r\n\r\n", "{\n\"v\"\n:\n\"1\"}"},
      {"2\r\n\n\n\r\n2\r\n\r\n\r\n1\r\n\r\r\n0\r\n\r\n", "\n\n\r\n\r"},
      {"1\r\n\n\r\n0\r\nX-Trailer: a\r\nY: b\r\n\r\n", "\n"},
      {"5;name=value;x=\"q\"\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"0\r\n\r\n", ""},
  };
  for (const auto& c : kCases) {
    for (std::size_t cut = 0; cut <= c.chunks.size(); ++cut) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(std::string(c.chunks)) << " cut " << cut);
      const Fed fed = feedBody(c.chunks, cut);
      EXPECT_TRUE(fed.done);
      EXPECT_FALSE(fed.broken);
      EXPECT_EQ(fed.body, c.body);
    }
  }
}

// Each stream ends where a well-formed one would have its line end, and the parser must not
// wait for more: the framing is broken at the last byte, whichever way the bytes came.
TEST(RequestParser, StrayLineEndsInChunkLinesAndTrailerAreDecidedAtOnce) {
  const struct {
    std::string_view chunks;
    std::string_view body;  // what came before the framing broke
  } kCases[] = {
      {"f\r\n{\"version\":\"1\"}\r\n0\r\n\n", kReport},            // the final line
      {"f\n{\"version\":\"1\"}\n0\n\n", ""},                       // the chunk-size line
      {"\n", ""},                                                  // before the first chunk
      {"5;ext\n", ""},                                             // a chunk extension
      {"f\r\n{\"version\":\"1\"}\n", kReport},                     // after chunk data
      {"f\r\n{\"version\":\"1\"}\n\n", kReport},                   //
      {"f\r\n{\"version\":\"1\"}x", kReport},                      //
      {"f\r\n{\"version\":\"1\"}\r\r", kReport},                   //
      {"f\r\n{\"version\":\"1\"}\r\n0\n", kReport},                // the last-chunk line
      {"f\r\n{\"version\":\"1\"}\r\n0\r\nX-T: a\n", kReport},      // a trailer field
      {"f\r\n{\"version\":\"1\"}\r\n0\r\nX-T: a\r\n\n", kReport},  //
      {"f\r\n{\"version\":\"1\"}\r\n0\r\nX-T: a\rb", kReport},     //
      {"f\r\n{\"version\":\"1\"}\r\n0\r\n\rx", kReport},           //
      {"1\r\na\r\n1\r\nb\r\n0\r\nX: 1\r\nY: 2\n", "ab"},           //
  };
  for (const auto& c : kCases) {
    for (std::size_t cut = 0; cut <= c.chunks.size(); ++cut) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(std::string(c.chunks)) << " cut " << cut);
      const Fed fed = feedBody(c.chunks, cut);
      EXPECT_TRUE(fed.broken);
      EXPECT_FALSE(fed.done);
      EXPECT_EQ(fed.body, c.body);
    }
  }
}

// Gives `header` to the parser in two parts, cut at `cut`, as the connection would: what the
// parser leaves is given again with the next part. Returns the last error, need_more while
// the header is unfinished.
error_code feedHeader(RequestParser& parser, std::string_view header, std::size_t cut) {
  std::string pending;
  error_code ec;
  for (const std::string_view part : {header.substr(0, cut), header.substr(cut)}) {
    pending.append(part);
    pending.erase(0, parser.putHeader(pending, ec));
    if (parser.is_header_done() || (ec && ec != boost::beast::http::error::need_more)) break;
  }
  return ec;
}

// A header that ends in a stray line end is refused at once; one cut anywhere is waited for.
TEST(RequestParser, StrayLineEndsInTheHeaderAreDecidedAtOnce) {
  const struct {
    std::string_view header;
    bool broken;
  } kCases[] = {
      {"OPTIONS /v1 HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"OPTIONS /v1 HTTP/1.1\n", true},
      {"OPTIONS /v1 HTTP/1.1\r\nHost: a\n", true},
      {"OPTIONS /v1 HTTP/1.1\r\nHost: a\r\n\n", true},
      {"OPTIONS /v1 HTTP/1.1\r\nHost: a\r\n\rx", true},
  };
  for (const auto& c : kCases) {
    for (std::size_t cut = 0; cut <= c.header.size(); ++cut) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(std::string(c.header)) << " cut " << cut);
      RequestParser parser;
      const error_code ec = feedHeader(parser, c.header, cut);
      EXPECT_EQ(parser.is_header_done(), !c.broken);
      EXPECT_EQ(ec && ec != boost::beast::http::error::need_more, c.broken) << ec.message();
    }
  }
}

// A header is refused for its first fault however it is cut: a stray line end, or a folded
// line, which would otherwise reach the parser's unfolding buffer.
TEST(RequestParser, TheFirstFaultDecidesTheRefusalWhereverTheHeaderIsCut) {
  std::string folded = "X-Folded: a";
  for (int n = 0; n < 1200; ++n) folded += "\r\n\tabcd";
  const std::string stray = "X-Stray: a\nb";
  const struct {
    std::string header;
    error_code refusal;
  } kCases[] = {
      {"POST /v1 HTTP/1.1\r\nHost: h\r\n" + folded + "\r\n" + stray + "\r\n\r\n",
       boost::beast::http::error::bad_field},
      {"POST /v1 HTTP/1.1\r\nHost: h\r\n" + stray + "\r\n" + folded + "\r\n\r\n",
       boost::beast::http::error::bad_line_ending},
  };
  for (const auto& c : kCases) {
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{40}, c.header.size() / 2, c.header.size() - 2}) {
      SCOPED_TRACE(testing::Message() << c.refusal.message() << " cut " << cut);
      RequestParser parser;
      const error_code ec = feedHeader(parser, c.header, cut);
      EXPECT_EQ(ec, c.refusal) << ec.message();
    }
  }
}

// Empty lines before the request line are passed over, and a later minor version of HTTP/1
// is read as HTTP/1.1.
TEST(RequestParser, TakesEmptyLinesBeforeTheRequestAndLaterMinorVersions) {
  const struct {
    std::string_view header;
    int version;
  } kCases[] = {
      {"\r\nGET /v1 HTTP/1.1\r\nHost: a\r\n\r\n", 11},
      {"\r\n\r\n\r\nGET /v1 HTTP/1.0\r\n\r\n", 10},
      {"GET /v1 HTTP/1.2\r\nHost: a\r\n\r\n", 11},
      {"GET /v1 HTTP/1.9\r\nHost: a\r\n\r\n", 11},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.header)));
    for (std::size_t cut = 0; cut <= c.header.size(); ++cut) {
      RequestParser parser;
      const error_code ec = feedHeader(parser, c.header, cut);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_header_done());
      EXPECT_EQ(parser.version, c.version);
      EXPECT_EQ(parser.target, "/v1");
    }
  }
}

// Only a list of one "chunked" is the chunked coding; empty elements of the list do not count.
TEST(RequestParser, ChunkedAloneAllowsEmptyListElements) {
  const struct {
    std::string_view value;
    bool alone;
  } kCases[] = {
      {"chunked", true},           {"Chunked", true},      {"chunked,", true},
      {", chunked ,", true},       {"chunked, ,\t", true}, {"gzip, chunked", false},
      {"chunked, chunked", false}, {",", false},           {"chunkedx", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const std::string header =
        "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + std::string(c.value) + "\r\n\r\n";
    RequestParser parser;
    error_code ec;
    parser.putHeader(header, ec);
    EXPECT_EQ(parser.chunked_alone, c.alone);
  }
}

}  // namespace
}  // namespace telemetry::http
