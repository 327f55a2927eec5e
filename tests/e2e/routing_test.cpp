/*
 * Sends hand-made HTTP requests over real connections to one running service and compares the
 * status, fields, body and fate of the connection with what is expected. The tests share that
 * service, and so its log, while each exchange or group of exchanges opens its own client. A reply
 * is read into an HttpReply, its date is checked and set aside, and the remaining fields are
 * compared in sorted order. No request here is a report that the service accepts, so the log keeps
 * its single start-up line and the tests can run in any order. A test that sends a valid report
 * would break the log counts of the others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Carried by replies from /v1 even when the method is refused with 405, but not by the 404, the
// redirects or the reply to "*".
const Fields kCors = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Content-Type"}};

// Takes the base list by value, so the shared constant passed in stays as it was.
Fields with(Fields fields, const Fields& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// Dynamic initialisation runs from top to bottom within a translation unit, so this must stay
// below kCors. The HEAD row for /v1 uses plain kCors, because that reply has no Content-Length.
const Fields kCorsBodyless = with(kCors, {{"Content-Length", "0"}});
const Fields kNotFound = {{"Content-Type", "text/plain; charset=utf-8"},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Content-Length", "19"}};
// 18 characters and a line feed make the 19 that kNotFound announces; change both together.
const std::string kNotFoundBody = "404 page not found\n";

// For redirects of methods other than GET and HEAD, which have neither a Content-Type nor a body.
Fields redirectFields(const std::string& location) {
  return {{"Location", location}, {"Content-Length", "0"}};
}

// The reply's fields but "Date", which must be an IMF-fixdate, sorted for comparison.
Fields fieldsBesidesDate(const HttpReply& reply) {
  static const std::set<std::string> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const std::set<std::string> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Fields fields;
  int dates = 0;
  for (const auto& f : reply.fields) {
    if (f.first == "Date") {
      ++dates;
      // In "Mon, 02 Jan 2006 15:04:05 GMT" the day name starts at 0 and the month name at 8. The
      // shape is tested first because substr(8, 3) throws on a text shorter than 8 characters. The
      // time itself is not compared with the clock.
      EXPECT_TRUE(hasShape(f.second, "@@@, ## @@@ #### ##:##:## GMT") &&
                  kDays.contains(f.second.substr(0, 3)) && kMonths.contains(f.second.substr(8, 3)))
          << f.second;
    } else {
      fields.push_back(f);
    }
  }
  // A missing date and a repeated one both fail here, since the date is left out of the returned
  // list and the caller could not notice.
  EXPECT_EQ(dates, 1);
  // Pairs sort by name, then by value. Duplicates are kept, so a field sent twice shows up as a
  // mismatch.
  std::sort(fields.begin(), fields.end());
  return fields;
}

// Gives the expected side the same order as fieldsBesidesDate, so rows may list their fields in
// any order.
Fields sorted(Fields fields) {
  std::sort(fields.begin(), fields.end());
  return fields;
}

// The service is static because googletest makes a new fixture object for each test; what one test
// causes to be logged is still there for the next.
class Routing : public testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service({.content = "1.0\n"}); }
  static void TearDownTestSuite() {
    delete service_;
    // With --gtest_repeat the suite is set up again, and then starts from a null pointer.
    service_ = nullptr;
  }
  static Service* service_;
};
Service* Routing::service_ = nullptr;

// The body defaults to empty, which suits the bodyless rows and the HEAD rows.
struct Row {
  std::string method;
  std::string target;
  int status;
  Fields fields;
  std::string body = "";
};

TEST_F(Routing, RepliesByMethodAndPath) {
  // Methods match by case, so "post" gets 405. Escapes are decoded before the path is matched: %76
  // is "v" and %31 is "1", so both spellings reach /v1. An escaped slash does not count as a
  // doubled one: /%2Fv1 is 404, while //v1 is redirected. CONNECT is not redirected at all.
  // Cleaning keeps the query and one trailing slash, so /v1// leads to /v1/, which is itself a
  // 404.
  const Row rows[] = {
      {"OPTIONS", "/v1", 200, kCorsBodyless},
      {"GET", "/v1", 405, kCorsBodyless},
      {"HEAD", "/v1", 405, kCors},
      {"PUT", "/v1", 405, kCorsBodyless},
      {"DELETE", "/v1", 405, kCorsBodyless},
      {"TRACE", "/v1", 405, kCorsBodyless},
      {"CONNECT", "/v1", 405, kCorsBodyless},
      {"post", "/v1", 405, kCorsBodyless},
      {"options", "/v1", 405, kCorsBodyless},
      {"OPTIONS", "/v1?x=1&y", 200, kCorsBodyless},
      {"GET", "/v1?version=1", 405, kCorsBodyless},
      {"OPTIONS", "/%761", 200, kCorsBodyless},
      {"OPTIONS", "/v%31", 200, kCorsBodyless},
      {"OPTIONS", "http://example.com/v1", 200, kCorsBodyless},
      {"GET", "/V1", 404, kNotFound, kNotFoundBody},
      {"GET", "/v1/", 404, kNotFound, kNotFoundBody},
      {"GET", "/v1/x", 404, kNotFound, kNotFoundBody},
      {"GET", "/v1x", 404, kNotFound, kNotFoundBody},
      {"GET", "/", 404, kNotFound, kNotFoundBody},
      {"POST", "/%2Fv1", 404, kNotFound, kNotFoundBody},
      {"HEAD", "/x", 404, kNotFound},
      {"CONNECT", "//v1", 404, kNotFound, kNotFoundBody},
      {"CONNECT", "example.com:443", 404, kNotFound, kNotFoundBody},
      {"OPTIONS", "//v1", 301, redirectFields("/v1")},
      {"OPTIONS", "/./v1", 301, redirectFields("/v1")},
      {"OPTIONS", "/x/../v1", 301, redirectFields("/v1")},
      {"OPTIONS", "/../v1", 301, redirectFields("/v1")},
      {"OPTIONS", "/v1/.", 301, redirectFields("/v1")},
      {"OPTIONS", "//v1?a=b&c", 301, redirectFields("/v1?a=b&c")},
      {"POST", "//v1", 301, redirectFields("/v1")},
      {"OPTIONS", "/v1//", 301, redirectFields("/v1/")},
      {"GET",
       "//v1",
       301,
       {{"Location", "/v1"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "22"}},
       "301 Moved Permanently\n"},
      {"HEAD", "//v1", 301, {{"Location", "/v1"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"OPTIONS", "*", 200, {{"Content-Length", "0"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    Client client;
    client.send(request(row.method, row.target));
    // A HEAD reply may announce a length without sending a body: HEAD /x says Content-Length 19
    // and sends nothing after the blank line. Without the flag the reader could wait for those 19
    // bytes.
    const HttpReply reply = client.readReply(row.method == "HEAD");
    EXPECT_EQ(reply.status, row.status) << reply.status_line;
    EXPECT_EQ(fieldsBesidesDate(reply), sorted(row.fields));
    EXPECT_EQ(reply.body, row.body);
  }
  // None of these is logged.
  EXPECT_EQ(service_->logLines().size(), 1u);
}

// The bytes of a reply as it came: status line, fields and body.
std::size_t wireSize(const HttpReply& reply) {
  // The first 2 is the line end of the status line, the second the blank line. A field adds ": "
  // and a line end, so "Content-Length" with "0" counts 14 + 2 + 1 + 2 = 19.
  std::size_t size = reply.status_line.size() + 2 + 2 + reply.body.size();
  for (const auto& [name, value] : reply.fields) size += name.size() + 2 + value.size() + 2;
  return size;
}

// The redirect copies the target once, into "Location", and nowhere else: a long target
// full of characters that markup would escape gets a reply no larger than its request but
// for a fixed allowance (status line, "Date", the body).
TEST_F(Routing, RedirectOfALongTargetCopiesItOnce) {
  std::string query;
  // 65536 pairs make 131072 characters, long enough to show any copying yet well under the header
  // limit tested below.
  for (int i = 0; i < 64 * 1024; ++i) query += "&'";
  const std::string raw = request("GET", "//v1?" + query);
  Client client;
  client.send(raw);
  const HttpReply reply = client.readReply();
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(reply.field("Location"), "/v1?" + query);
  EXPECT_EQ(reply.body, "301 Moved Permanently\n");
  // A second copy of the target would add about 131000 bytes, and escaping "&" as "&amp;" would
  // add 4 bytes for each of the 65536, so either one goes far past the allowance of 200.
  EXPECT_LE(wireSize(reply), raw.size() + 200);
}

// The same target with OPTIONS is answered 200 in the table above. Here the connection ends too,
// and the fields that mark a /v1 reply are absent.
TEST_F(Routing, StarTargetOfOtherMethodsIsABadRequest) {
  Client client;
  client.send(request("GET", "*"));
  const HttpReply reply = client.readReply();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(reply.field("Connection"), "close");
  EXPECT_EQ(reply.field("Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(Routing, ReachesTheReportRouteWhateverTheHost) {
  // Includes the less usual valid forms: a colon with no port after it, an IPv6 zone whose "%" is
  // written %25, a bracketed future-version address, and a name with an escape in it.
  for (const std::string host :
       {"localhost", "evil.example", "127.0.0.1:9999", "[::1]", "EXAMPLE.Com:80", "example.com:",
        "[2001:DB8::5]:9999", "[fe80::1%25eth0]", "[fe80::1%25eth0]:80", "[v1.x]", "ex%41mple"}) {
    SCOPED_TRACE(host);
    Client client;
    client.send("OPTIONS /v1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(client.readReply().status, 200);
  }
  // An empty Host where the target names its own host, or from an HTTP/1.0 client.
  for (const std::string raw : {"OPTIONS http://localhost:9999/v1 HTTP/1.1\r\nHost: \r\n\r\n",
                                "OPTIONS /v1 HTTP/1.0\r\nHost:\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Client client;
    client.send(raw);
    EXPECT_EQ(client.readReply().status, 200);
  }
}

TEST_F(Routing, RefusesBrokenRequestsAndCloses) {
  // Many rows are one step away from a form accepted above: the zone with a bare "%" instead of
  // %25, or an empty Host without a host in the target. HTTP/1.0 may omit Host, but may not repeat
  // it or give a malformed one. Content-Length together with Transfer-Encoding is refused in
  // either order, since the two disagree on where the body ends.
  const std::string rows[] = {
      "GARBAGE\r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\n\r\n",                        // no Host
      "OPTIONS /v1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Host
      "OPTIONS /v1 HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: user@example.com\r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: example.com/path\r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: a.example, b.example\r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: \r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: example.com:8a\r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: :9999\r\n\r\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: [fe80::1%eth0]\r\n\r\n",
      "OPTIONS /v1 HTTP/1.0\r\nHost: user@example.com\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: \r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: example.com/v1\r\nContent-Length: 2\r\n\r\n{}",
      "OPTIONS /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "OPTIONS /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
      "OPTIONS /v1 HTTP/9.9\r\nHost: a\r\n\r\n",
      // A stray line end where the header's last line end belongs: refused without waiting.
      "OPTIONS /v1 HTTP/1.1\n",
      "OPTIONS /v1 HTTP/1.1\r\nHost: a\r\n\n",
  };
  for (const std::string& raw : rows) {
    SCOPED_TRACE(raw);
    Client client;
    client.send(raw);
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status, 400);
    // An HTTP/1.0 connection closes without saying so.
    if (raw.find(" HTTP/1.0\r\n") == std::string::npos) {
      EXPECT_EQ(reply.field("Connection"), "close");
    }
    EXPECT_TRUE(client.closedByPeer());
  }
  // The one line is the start-up record. Refused requests add nothing, not even those that POST to
  // /v1.
  EXPECT_EQ(service_->logLines().size(), 1u);
}

// A request of exactly `size` header bytes, request line and blank line included.
std::string headerOfSize(std::size_t size) {
  const std::string head = "OPTIONS /v1 HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  // The head takes 38 bytes and the tail 4, so `size` must be at least 42; below that the unsigned
  // subtraction wraps round and the string constructor throws. For 1052672 the padding is 1052630
  // bytes.
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(Routing, HeaderLimitIsOneMebibyteAndAMargin) {
  // 1048576 + 4096 = 1052672 bytes, request line and blank line included. This size is still
  // served and one byte more is refused.
  constexpr std::size_t kLimit = (1 << 20) + 4096;
  {
    Client client;
    client.send(headerOfSize(kLimit));
    EXPECT_EQ(client.readReply().status, 200);
  }
  {
    Client client;
    client.send(headerOfSize(kLimit + 1));
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(Routing, ConnectionsPersistAndKeepRequestsInOrder) {
  Client client;
  // A new connection that sends nothing stays open too.
  EXPECT_TRUE(client.silentFor(1000ms));
  client.send(request("OPTIONS", "/v1"));
  EXPECT_EQ(client.readReply().status, 200);
  // An idle persistent connection stays open: there is no time limit.
  EXPECT_TRUE(client.silentFor(1500ms));
  // All four go out before any reply is read. The replies carry nothing that names their request,
  // so the reads below must follow the sending order, with the HEAD flag on the third.
  client.send(request("GET", "/v1") + request("GET", "/nowhere") + request("HEAD", "/v1") +
              request("OPTIONS", "/v1"));
  EXPECT_EQ(client.readReply().status, 405);
  EXPECT_EQ(client.readReply().status, 404);
  EXPECT_EQ(client.readReply(/*head=*/true).status, 405);
  EXPECT_EQ(client.readReply().status, 200);
  // Nothing may follow the fourth reply, such as a body wrongly sent for HEAD.
  EXPECT_TRUE(client.silentFor(100ms));
}

TEST_F(Routing, ConnectionEndsAsTheRequestAsks) {
  struct Case {
    std::string raw;
    // No value means that the reply must lack the field altogether.
    std::optional<std::string> connection_field;
    bool closes;
  };
  // HTTP/1.1 persists unless told to close; HTTP/1.0 closes unless asked to keep alive, and that
  // consent is stated in the reply.
  const Case cases[] = {
      {"OPTIONS /v1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", true},
      {"OPTIONS /v1 HTTP/1.0\r\n\r\n", std::nullopt, true},
      {"OPTIONS /v1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Client client;
    client.send(c.raw);
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.field("Connection"), c.connection_field);
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
    } else {
      EXPECT_TRUE(client.silentFor(200ms));
    }
  }
}

TEST_F(Routing, UnreadBodyIsDroppedOrEndsTheConnection) {
  {
    // Sent along: read past, and the next request is served.
    Client client;
    // If the 12 body bytes were left in the stream, the next request line would read "ignored
    // bodyOPTIONS /v1 HTTP/1.1" and be refused.
    client.send(request("GET", "/v1", "", "ignored body") + request("OPTIONS", "/v1"));
    EXPECT_EQ(client.readReply().status, 405);
    EXPECT_EQ(client.readReply().status, 200);
  }
  {
    // Announced but held back until "100 Continue": the connection ends after the reply.
    Client client;
    client.send(request("GET", "/v1", "Expect: 100-continue\r\nContent-Length: 10\r\n"));
    // The first reply to arrive is already the final one, with no "100 Continue" before it. The
    // client may then send the body or skip it, so the service could not tell where a next request
    // starts.
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.field("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

}  // namespace
}  // namespace telemetry::e2e
