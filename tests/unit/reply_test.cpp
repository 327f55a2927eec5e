/*
 * Builds replies in memory and checks them both through their accessors and as the exact HTTP/1.x
 * bytes that appendWire produces. Each Reply works over a std::string that the test supplies;
 * fields are set first, then a status is committed by writeHeader or by the first write, and from
 * then on status and fields stay as they are. The time is passed in as an argument, so the
 * expected Date lines are constant. The last tests check the date text alone, including what its
 * per-thread cache must not get wrong.
 */
#include "telemetry/http/reply.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/support.hpp"

namespace telemetry::http {
namespace {

using testing_support::FieldList;
using testing_support::fieldsOf;

using namespace std::literals;

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::time_t kNow = 784111777;

// Status 0 stands for "none committed yet". The old text in the buffer must not show through as
// this reply's body.
TEST(Reply, StartsEmptyOnAReusedBodyBuffer) {
  std::string buffer = "the body of the previous reply";
  const Reply reply(buffer);
  EXPECT_EQ(reply.body(), "");
  EXPECT_EQ(reply.status(), 0);
  EXPECT_TRUE(reply.fields().empty());
  EXPECT_FALSE(reply.closesConnection());
}

// The second Content-Type takes over the first one's slot, so it still comes before Location
// instead of moving to the end. A name that was not set reads as empty text.
TEST(Reply, SetReplacesAValueWhereItStands) {
  std::string buffer;
  Reply reply(buffer);
  reply.set("Content-Type", "text/plain");
  reply.set("Location", "/a");
  reply.set("Content-Type", "application/json");
  EXPECT_EQ(fieldsOf(reply), (FieldList{{"Content-Type", "application/json"}, {"Location", "/a"}}));
  EXPECT_EQ(reply.field("Content-Type"), "application/json");
  EXPECT_EQ(reply.field("Location"), "/a");
  EXPECT_EQ(reply.field("Date"), "");
}

// Both ways of changing the fields are tried after the commit: replacing Content-Type and adding
// Location. Neither may take effect.
TEST(Reply, FieldsAreFixedOnceTheStatusIsWritten) {
  std::string buffer;
  Reply reply(buffer);
  reply.set("Content-Type", "text/plain");
  reply.writeHeader(404);
  reply.set("Content-Type", "application/json");
  reply.set("Location", "/a");
  EXPECT_EQ(fieldsOf(reply), (FieldList{{"Content-Type", "text/plain"}}));
}

// The write checks a second path: its implied 200 must not displace the 405 either.
TEST(Reply, OnlyTheFirstStatusCounts) {
  std::string buffer;
  Reply reply(buffer);
  reply.writeHeader(405);
  reply.writeHeader(200);
  reply.write("x");
  EXPECT_EQ(reply.status(), 405);
  EXPECT_EQ(reply.body(), "x");
}

// The first write commits 200, so the later 404 and Content-Type are ignored.
TEST(Reply, WriteWithoutAStatusCommitsOk) {
  std::string buffer;
  Reply reply(buffer);
  reply.write("ab");
  reply.write(""sv);
  // The literal is split because a hex escape takes every hex digit that follows: "\x00d" would be
  // the single byte 0x0d. The sv suffix keeps the length at 3; a plain C string would end at the
  // NUL.
  reply.write(
      "c\x00"
      "d"sv);
  reply.writeHeader(404);
  reply.set("Content-Type", "text/plain");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.body(),
            "abc\x00"
            "d"sv);
  EXPECT_TRUE(reply.fields().empty());
}

// Views are compared only after all 41 texts are stored, so a view broken by later growth is
// caught.
TEST(Reply, KeptTextsOutliveTheirSourcesAndEachOther) {
  std::string buffer;
  Reply reply(buffer);
  std::vector<std::pair<std::string_view, std::string>> kept;
  for (int i = 0; i < 40; ++i) {
    // Short texts sit inside the string object itself, so a store that moves its strings as
    // it grows would leave the earlier views dangling.
    std::string text = "/v" + std::to_string(i);
    // Taken before the move, since text has no dependable content afterwards.
    const std::string copy = text;
    kept.emplace_back(reply.own(std::move(text)), copy);
  }
  // Long enough to live on the heap in the common standard libraries, which covers the other way a
  // string holds its text.
  kept.emplace_back(reply.own(std::string(100, 'x')), std::string(100, 'x'));
  for (const auto& [view, text] : kept) EXPECT_EQ(view, text);
}

// A status without a known phrase gives empty text, not an error. The 0 and -200 rows cover values
// below the valid range, which a table lookup by index would mishandle.
TEST(Reply, ReasonPhrases) {
  const std::pair<int, std::string_view> kCases[] = {
      {200, "OK"},
      {301, "Moved Permanently"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Content Too Large"},
      {417, "Expectation Failed"},
      {431, "Request Header Fields Too Large"},
      {0, ""},
      {201, ""},
      {-200, ""},
  };
  for (const auto& [status, phrase] : kCases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(reasonPhrase(status), phrase);
  }
}

struct WireCase {
  std::string_view name;
  int status;  // 0: none written
  FieldList fields;
  std::string_view body;
  Framing framing;
  std::string_view wire;
};

// Rows that leave out head or keep_alive rely on Framing's defaults. The two HEAD rows without
// keep_alive expect no Connection line, so that default has to be true.
constexpr Framing kHttp11{.version = 11, .head = false, .keep_alive = true};

// Date, Connection and Content-Length follow the reply's own fields, in that order. Connection
// appears only where the outcome differs from the version's default: keep-alive for 1.0, close for
// 1.1. The status line says HTTP/1.1 even to a 1.0 client. For HEAD the body is left out but its
// length is still given, unless the body is empty; then Content-Length is missing too, where other
// requests get 0.
TEST(Reply, AppendsTheWireForm) {
  const FieldList cors = {{"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                          {"Access-Control-Allow-Headers", "Content-Type"}};
  const FieldList not_found = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}};
  // Content-Length counts bytes: "404 page not found" is 18 plus the newline, so 19; the binary
  // body is a, two CR LF pairs, NUL and b, so 7.
  const WireCase kCases[] = {
      {"bodyless 200", 200, cors, "", kHttp11,
       "HTTP/1.1 200 OK\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"no status written",
       0,
       {},
       "",
       kHttp11,
       "HTTP/1.1 200 OK\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"bodyless 405 to HEAD",
       405,
       cors,
       "",
       {.version = 11, .head = true},
       "HTTP/1.1 405 Method Not Allowed\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "\r\n"},
      {"404 with body to HEAD",
       404,
       not_found,
       "404 page not found\n",
       {.version = 11, .head = true},
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 19\r\n"
       "\r\n"},
      {"404 with body", 404, not_found, "404 page not found\n", kHttp11,
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 19\r\n"
       "\r\n"
       "404 page not found\n"},
      {"body with CR LF and NUL",
       200,
       {{"Content-Type", "application/octet-stream"}},
       "a\r\n\r\n\x00"
       "b"sv,
       kHttp11,
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: application/octet-stream\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 7\r\n"
       "\r\n"
       "a\r\n\r\n\x00"
       "b"sv},
      {"HTTP/1.0 kept alive",
       200,
       {},
       "",
       {.version = 10, .keep_alive = true},
       "HTTP/1.1 200 OK\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Connection: keep-alive\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"HTTP/1.0 closing",
       200,
       {},
       "",
       {.version = 10, .keep_alive = false},
       "HTTP/1.1 200 OK\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"HTTP/1.1 closing",
       200,
       {},
       "",
       {.version = 11, .keep_alive = false},
       "HTTP/1.1 200 OK\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"413 closing",
       413,
       {},
       "",
       {.version = 11, .keep_alive = false},
       "HTTP/1.1 413 Content Too Large\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"HEAD closing",
       400,
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "400 Bad Request",
       {.version = 11, .head = true, .keep_alive = false},
       "HTTP/1.1 400 Bad Request\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 15\r\n"
       "\r\n"},
      {"fields in the order set",
       301,
       {{"Location", "/v1"}, {"Content-Type", "text/html"}},
       "",
       kHttp11,
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /v1\r\n"
       "Content-Type: text/html\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
  };
  for (const WireCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    Reply reply(buffer);
    // Fields go in before writeHeader, which would freeze them.
    for (const auto& [name, value] : c.fields) reply.set(name, value);
    // With status 0 nothing is committed, so the 200 in that row's expected bytes has to come from
    // appendWire.
    if (c.status != 0) reply.writeHeader(c.status);
    // Skipped for an empty body so that no write can commit a status in the "no status written"
    // row.
    if (!c.body.empty()) reply.write(c.body);
    std::string out;
    appendWire(out, reply, c.framing, kNow);
    EXPECT_EQ(out, c.wire);
  }
}

// appendWire must add to what out already holds, as when several replies are sent back to back.
TEST(Reply, AppendsBehindEarlierReplies) {
  std::string first_body;
  Reply first(first_body);
  first.write("one");
  std::string second_body;
  // Has its own buffer because both bodies must still be intact when appendWire runs.
  Reply second(second_body);
  second.writeHeader(404);
  std::string out = "HTTP/1.1 100 Continue\r\n\r\n";
  appendWire(out, first, kHttp11, kNow);
  // One second later, so the expected Date moves from 08:49:37 to 08:49:38 and a stale cached date
  // would show.
  appendWire(out, second, kHttp11, kNow + 1);
  EXPECT_EQ(out,
            "HTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 200 OK\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 3\r\n"
            "\r\n"
            "one"
            "HTTP/1.1 404 Not Found\r\n"
            "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

// Row order matters to the cache: the first instant returns after two others, then comes the very
// next second. The rest are calendar edges: before 1970, 29 February in 2000 but not in 2100 (28
// February plus 86400 seconds is 1 March), the step past a signed 32-bit count, and the last
// second of a four-digit year.
TEST(HttpDate, FormatsKnownInstants) {
  const std::pair<std::time_t, std::string_view> kCases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {784111778, "Sun, 06 Nov 1994 08:49:38 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {1234567890, "Fri, 13 Feb 2009 23:31:30 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4107456000, "Sun, 28 Feb 2100 00:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [now, date] : kCases) {
    SCOPED_TRACE(now);
    // The prefix shows that the date is appended and out is not overwritten.
    std::string out = "Date: ";
    appendHttpDate(out, now);
    EXPECT_EQ(out, "Date: "s.append(date));
  }
}

// The per-thread cache of the formatted second must not answer a thread's first call, whatever
// instant that is.
TEST(HttpDate, FormatsAnyInstantAsAThreadsFirst) {
  // 0 and -1 are the likeliest starting values of an unfilled cache. If one counted as a match,
  // the call would return text that was never formatted.
  const std::pair<std::time_t, std::string_view> kCases[] = {
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const auto& [now, date] : kCases) {
    SCOPED_TRACE(now);
    std::string out;
    // A new thread for each row gives each call an unused cache. join() finishes the thread before
    // out is read or destroyed, which the capture by reference depends on.
    std::thread([&out, at = now] { appendHttpDate(out, at); }).join();
    EXPECT_EQ(out, date);
  }
}

}  // namespace
}  // namespace telemetry::http
