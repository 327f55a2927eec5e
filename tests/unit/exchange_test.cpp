#include "telemetry/http/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/http/router.hpp"
#include "telemetry/process_values.hpp"
#include "telemetry/report.hpp"
#include "tests/unit/support.hpp"

namespace telemetry::http {
namespace {

using testing_support::MemoryLog;
using testing_support::reportRouter;

constexpr std::string_view kPeer = "192.0.2.7:4000";

// The replies less the values of their "Date" fields, which depend on the clock.
std::string withoutDates(std::string_view replies) {
  constexpr std::string_view kDate = "\r\nDate: ";
  std::string rest;
  for (std::size_t at = replies.find(kDate); at != std::string_view::npos;
       at = replies.find(kDate)) {
    rest.append(replies.substr(0, at + kDate.size())).append("-");
    replies.remove_prefix(at + kDate.size());
    replies.remove_prefix(std::min(replies.find('\r'), replies.size()));
  }
  return rest.append(replies);
}

struct Served {
  std::string replies;  // less the dates
  bool closes = false;  // the connection ends once they are out
  bool unread = false;  // and leaves request bytes unread, to be dropped before it closes
  std::vector<std::string> log;
};

// Feeds `input` to an exchange in pieces of at most `piece` bytes, as a connection reads them,
// serving after each, and then, when `ends`, the end of input.
Served serveThrough(std::string_view input, std::size_t piece, bool ends) {
  const std::string latest_before = version;
  version = "1.0";
  MemoryLog log;
  MemoryBudget budget(std::size_t{64} << 20);
  const Service service{
      .router = reportRouter(), .log = log.logger(), .budget = budget, .rethrows = true};
  Exchange exchange;
  std::string replies;
  const auto takeOwed = [&] {
    replies.append(exchange.owed());
    exchange.sent(exchange.owed().size());
  };
  while (!input.empty() && !exchange.closing()) {
    const std::string lent(input.substr(0, std::min({piece, exchange.readLimit(), input.size()})));
    input.remove_prefix(lent.size());
    exchange.receive(lent);
    while (exchange.serve(service, kPeer) == Exchange::Stop::kOutputFull) takeOwed();
    exchange.copyLeftOver();
    takeOwed();
  }
  if (ends) exchange.inputEnded("unexpected EOF");
  takeOwed();
  version = latest_before;
  return {withoutDates(replies), exchange.closing(), exchange.leavesInputUnread(), log.takeLines()};
}

constexpr std::string_view kReport = R"({"version":"1.0","model":"m"})";

enum class BodyFraming { kLength, kChunked, kNone, kBoth };
enum class BodyState {
  kWhole,
  kCut,           // the input ends half way through it
  kOverBound,     // announced past the bound, and not sent
  kChunkUnended,  // chunked, and something else than CR LF follows its data
};

struct Row {
  std::string_view name;
  std::string_view method;
  int minor;                    // HTTP/1.minor
  std::string_view connection;  // the Connection field's value, none when empty
  BodyFraming framing;
  bool expect_continue;
  BodyState body;
  std::string replies;  // what the exchange owes, less dates
  bool closes;
};

std::string hex(std::size_t n) {
  char digits[20];
  const int length = std::snprintf(digits, sizeof digits, "%zx", n);
  return std::string(digits, std::size_t(length));
}

// The request that a row describes.
std::string requestOf(const Row& row) {
  const bool over = row.body == BodyState::kOverBound;
  std::string body;
  if (row.framing != BodyFraming::kNone) body = kReport;
  std::string text =
      std::string(row.method) + " /v1 HTTP/1." + std::to_string(row.minor) + "\r\nHost: h\r\n";
  if (!row.connection.empty()) text += "Connection: " + std::string(row.connection) + "\r\n";
  if (row.expect_continue) text += "Expect: 100-continue\r\n";
  const std::size_t announced = over ? (2u << 20) : body.size();
  if (row.framing == BodyFraming::kLength || row.framing == BodyFraming::kBoth) {
    text += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  if (row.framing == BodyFraming::kChunked || row.framing == BodyFraming::kBoth) {
    text += "Transfer-Encoding: chunked\r\n";
  }
  text += "\r\n";
  if (row.framing == BodyFraming::kChunked) {
    text += hex(announced) + "\r\n";
    if (over) return text;
    text += body;
    text += row.body == BodyState::kChunkUnended ? "XX" : "\r\n0\r\n\r\n";
    return text;
  }
  if (!over) text += body;
  return text;
}

// The request that follows each row's on the same connection: answered only when the
// connection stays open.
constexpr std::string_view kNext = "OPTIONS /v1 HTTP/1.1\r\nHost: h\r\n\r\n";

const std::string kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";
const std::string kNextReply = "HTTP/1.1 200 OK\r\n" + kCors +
                               "Date: -\r\n"
                               "Content-Length: 0\r\n\r\n";
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The reply to a report, with `connection` as its Connection field line (or none).
std::string reportReply(std::string_view connection,
                        std::string_view body = "{\"problems\":[]}\n") {
  return "HTTP/1.1 200 OK\r\n" + kCors + "Content-Type: application/json\r\nDate: -\r\n" +
         std::string(connection) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string bodiless(std::string_view status, std::string_view connection) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + kCors + "Date: -\r\n" +
         std::string(connection) + "Content-Length: 0\r\n\r\n";
}

const std::string kClose = "Connection: close\r\n";
const std::string kKeepAlive = "Connection: keep-alive\r\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Date: -\r\n"
    "Connection: close\r\n"
    "Content-Length: 15\r\n\r\n"
    "400 Bad Request";
const std::string kEmptyReport =
    R"({"problems":[{"title":"Version outdated","msg":"Your version is outdated. Please )"
    R"(update your docker containers. Your version: , latest version: 1.0"}]}
)";

using enum BodyFraming;
using enum BodyState;

const std::vector<Row> kRows = {
    // HTTP/1.1 stays open unless asked to close.
    {"1.1 length", "POST", 1, "", kLength, false, kWhole, reportReply(""), false},
    {"1.1 close", "POST", 1, "close", kLength, false, kWhole, reportReply(kClose), true},
    {"1.1 keep-alive", "POST", 1, "keep-alive", kLength, false, kWhole, reportReply(""), false},
    {"1.1 chunked", "POST", 1, "", kChunked, false, kWhole, reportReply(""), false},
    {"1.1 no body", "POST", 1, "", kNone, false, kWhole, reportReply("", kEmptyReport), false},
    {"1.1 both framings", "POST", 1, "", kBoth, false, kWhole, kBadRequest, true},
    {"1.1 continue", "POST", 1, "", kLength, true, kWhole, kContinue + reportReply(""), false},
    {"1.1 chunked continue", "POST", 1, "", kChunked, true, kWhole, kContinue + reportReply(""),
     false},
    // A body cut short or past the bound ends the connection.
    {"1.1 cut", "POST", 1, "", kLength, false, kCut, reportReply(kClose, kEmptyReport), true},
    {"1.1 chunked cut", "POST", 1, "", kChunked, false, kCut, reportReply(kClose, kEmptyReport),
     true},
    {"1.1 over", "POST", 1, "", kLength, false, kOverBound,
     bodiless("413 Content Too Large", kClose), true},
    {"1.1 chunked over", "POST", 1, "", kChunked, false, kOverBound,
     bodiless("413 Content Too Large", kClose), true},
    {"1.1 continue over", "POST", 1, "", kLength, true, kOverBound,
     bodiless("413 Content Too Large", kClose), true},
    {"1.1 chunk data without its CR LF", "POST", 1, "", kChunked, false, kChunkUnended,
     reportReply(kClose), true},
    // HTTP/1.0 closes unless asked to stay open; it knows no interim replies.
    {"1.0 length", "POST", 0, "", kLength, false, kWhole, reportReply(""), true},
    {"1.0 keep-alive", "POST", 0, "keep-alive", kLength, false, kWhole, reportReply(kKeepAlive),
     false},
    {"1.0 close", "POST", 0, "close", kLength, false, kWhole, reportReply(""), true},
    {"1.0 continue ignored", "POST", 0, "keep-alive", kLength, true, kWhole,
     reportReply(kKeepAlive), false},
    {"1.0 over", "POST", 0, "keep-alive", kLength, false, kOverBound,
     bodiless("413 Content Too Large", ""), true},
    {"1.0 cut", "POST", 0, "keep-alive", kLength, false, kCut, reportReply("", kEmptyReport), true},
    // A later minor version is HTTP/1.1; a Transfer-Encoding on HTTP/1.0 ends the connection,
    // as a hop that speaks only HTTP/1.0 may have read the body's extent otherwise.
    {"1.2 as 1.1", "POST", 2, "", kLength, false, kWhole, reportReply(""), false},
    {"1.2 close", "POST", 2, "close", kLength, false, kWhole, reportReply(kClose), true},
    {"1.0 chunked", "POST", 0, "keep-alive", kChunked, false, kWhole, reportReply(""), true},
    // A body that the handler leaves unread is dropped after the reply, within the bound.
    {"unread body", "GET", 1, "", kLength, false, kWhole, bodiless("405 Method Not Allowed", ""),
     false},
    {"unread chunked body", "GET", 1, "", kChunked, false, kWhole,
     bodiless("405 Method Not Allowed", ""), false},
    {"unread body over the bound", "GET", 1, "", kLength, false, kOverBound,
     bodiless("405 Method Not Allowed", kClose), true},
    {"unread body awaiting continue", "GET", 1, "", kLength, true, kWhole,
     bodiless("405 Method Not Allowed", kClose), true},
    {"1.0 unread body", "GET", 0, "keep-alive", kLength, false, kWhole,
     bodiless("405 Method Not Allowed", kKeepAlive), false},
    {"unread body cut", "GET", 1, "", kLength, false, kCut, bodiless("405 Method Not Allowed", ""),
     true},
};

// Each row's request, followed by another on the same connection, fed whole and a byte at a
// time: the same replies, and the same decision to close, either way.
TEST(Exchange, RepliesAndClosesByVersionConnectionFramingExpectAndBody) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::string input = requestOf(row);
    const bool cut = row.body == kCut;
    if (cut) input.resize(input.size() - kReport.size() / 2);
    const bool follows = !cut && row.body != kChunkUnended;
    if (follows) input += kNext;
    const std::string expected = row.replies + (follows && !row.closes ? kNextReply : "");
    const Served whole = serveThrough(input, input.size(), cut);
    EXPECT_EQ(whole.replies, expected);
    EXPECT_EQ(whole.closes, row.closes);
    const Served bytes = serveThrough(input, 1, cut);
    EXPECT_EQ(bytes.replies, expected);
    EXPECT_EQ(bytes.closes, row.closes);
    EXPECT_EQ(bytes.log, whole.log);
  }
}

// A header that cannot be taken is refused at once, whole or a byte at a time, and nothing
// after it is served.
TEST(Exchange, RefusesAHeaderItCannotTake) {
  const std::string kTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Date: -\r\n"
      "Connection: close\r\n"
      "Content-Length: 35\r\n\r\n"
      "431 Request Header Fields Too Large";
  const struct {
    std::string_view name;
    std::string input;
    std::string replies;
  } kCases[] = {
      {"folded line", "GET /v1 HTTP/1.1\r\nHost: h\r\n x\r\n\r\n" + std::string(kNext),
       kBadRequest},
      {"bare LF", "GET /v1 HTTP/1.1\nHost: h\r\n\r\n" + std::string(kNext), kBadRequest},
      {"two Host fields", "GET /v1 HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n" + std::string(kNext),
       kBadRequest},
      {"no Host on 1.1", "GET /v1 HTTP/1.1\r\n\r\n" + std::string(kNext), kBadRequest},
      {"header past the bound", "GET /v1 HTTP/1.1\r\nX: " + std::string(kHeaderBound, 'a'),
       kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {c.input.size(), std::size_t{1}}) {
      const Served served = serveThrough(c.input, piece, false);
      EXPECT_EQ(served.replies, c.replies);
      EXPECT_TRUE(served.closes);
    }
  }
}

// A connection that closes in the middle of a request, or with bytes of another behind it,
// drops what its peer still sends before it closes; one whose input has ended, or that
// closes after a whole request, does not.
TEST(Exchange, LeavesInputUnreadOnlyWhenItClosesBeforeTheRequestIsRead) {
  const std::string report = "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 29\r\n";
  const struct {
    std::string_view name;
    std::string input;
    bool ends;
    bool unread;
  } kCases[] = {
      {"over the bound", "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", false,
       true},
      {"header refused part way", "GET /v1 HTTP/1.1\r\nHost: h\r\n folded", false, true},
      {"whole header refused, nothing behind", "GET /v1 HTTP/1.1\r\n\r\n", false, false},
      {"garbage", "\x16\x03\x01", false, true},
      {"closing, then more", report + "Connection: close\r\n\r\n" + std::string(kReport) + "GET",
       false, true},
      {"closing", report + "Connection: close\r\n\r\n" + std::string(kReport), false, false},
      {"input ended in a body", report + "\r\n{", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Served served = serveThrough(c.input, c.input.size(), c.ends);
    EXPECT_TRUE(served.closes);
    EXPECT_EQ(served.unread, c.unread);
  }
}

// What an exchange says it holds as its connection waits: the phase of the request under way,
// and at least its own size and its buffers.
TEST(Exchange, SaysWhatItHoldsInEachPhase) {
  MemoryLog log;
  MemoryBudget budget(std::size_t{64} << 20);
  const Service service{.router = reportRouter(), .log = log.logger(), .budget = budget};
  const std::string post = "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 29\r\n\r\n";
  const struct {
    std::string_view name;
    std::string input;
    Phase phase;
    std::size_t at_least;  // beside the exchange's own size
  } kCases[] = {
      {"nothing yet", "", Phase::kIdle, 0},
      {"part of a header", "GET /v1 HTTP/1.1\r\nX: " + std::string(20000, 'a'), Phase::kHeader,
       20000},
      {"part of a body", post + "{\"version\":", Phase::kBody, 0},
      {"a reply owed", post + std::string(kReport), Phase::kReplying, 100},
      {"closing", post + std::string(kReport) + "\x16", Phase::kReplying, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Exchange exchange;
    exchange.receive(c.input);
    exchange.serve(service, kPeer);
    exchange.copyLeftOver();
    const Holding held = exchange.holding();
    EXPECT_EQ(held.phase, c.phase);
    EXPECT_GE(held.bytes, sizeof(Exchange) + c.at_least);
  }
}

// A body whose reader holds more than a small report needs wants room set aside for what it
// may lead to, sixteen times its announced length, before it is read on; once set aside, that
// room is what it holds until its reply is made. A body that holds little wants none.
TEST(Exchange, WantsRoomForABodyWhoseReaderHoldsMuch) {
  MemoryLog log;
  MemoryBudget budget(std::size_t{64} << 20);
  const Service service{.router = reportRouter(), .log = log.logger(), .budget = budget};
  const std::string header = "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n";
  Exchange spaces;
  const std::string blank = header + std::string(40000, ' ');
  spaces.receive(blank);
  spaces.serve(service, kPeer);
  spaces.copyLeftOver();
  EXPECT_EQ(spaces.roomWanted(), 0u);

  Exchange versions;
  const std::string version = header + "{\"version\":\"" + std::string(40000, 'v');
  versions.receive(version);
  versions.serve(service, kPeer);
  versions.copyLeftOver();
  EXPECT_EQ(versions.roomWanted(), 16u * 300000);
  versions.setRoomAside(16u * 300000);
  EXPECT_EQ(versions.roomWanted(), 0u);
  EXPECT_EQ(versions.holding(), (Holding{Phase::kBody, 16u * 300000}));
  versions.inputEnded("unexpected EOF");
  EXPECT_LT(versions.holding().bytes, 16u * 300000);  // the reply made, the room given up
}

// Shed for want of memory, a header in progress is refused with 431 and a body with 503 and
// the record of its failure; either way the connection ends, dropping what the peer still
// sends.
TEST(Exchange, ShedsAHeaderWith431AndABodyWith503) {
  const std::string header = "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 29\r\n\r\n";
  const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\n" + kCors +
                                   "Retry-After: 1\r\nDate: -\r\n" + kClose +
                                   "Content-Length: 0\r\n\r\n";
  const struct {
    std::string_view name;
    std::string input;
    std::string_view status_line;
    std::vector<std::string> log;
  } kCases[] = {
      {"header",
       "GET /v1 HTTP/1.1\r\nHost",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n",
       {}},
      {"body",
       header + "{\"ver",
       "HTTP/1.1 503 Service Unavailable\r\n",
       {R"(ERROR Error reading body error="body shed: the service is short of memory")"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryLog log;
    MemoryBudget budget(std::size_t{64} << 20);
    const Service service{.router = reportRouter(), .log = log.logger(), .budget = budget};
    Exchange exchange;
    exchange.receive(c.input);
    EXPECT_EQ(exchange.serve(service, kPeer), Exchange::Stop::kNeedBytes);
    exchange.copyLeftOver();
    exchange.shed();
    EXPECT_TRUE(exchange.closing());
    EXPECT_TRUE(exchange.leavesInputUnread());
    EXPECT_TRUE(exchange.owed().starts_with(c.status_line)) << exchange.owed();
    if (c.name == "body") {
      EXPECT_EQ(withoutDates(exchange.owed()), kUnavailable);
    }
    EXPECT_EQ(log.takeLines(), c.log);
  }
}

// The lines of a connection's requests are written through the service's log, the failure of
// a body first.
TEST(Exchange, LogsThroughTheServiceLog) {
  std::string input = "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 29\r\n\r\n";
  input += kReport;
  input += "POST /v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 29\r\n\r\n";
  input += kReport.substr(0, 20);
  const Served served = serveThrough(input, input.size(), true);
  const std::string client =
      "INFO Client iphash=" + std::to_string(hash(kPeer)) + " version=1.0 model=m";
  EXPECT_EQ(served.log,
            (std::vector<std::string>{
                client, R"(ERROR Error reading body error="unexpected EOF")",
                "INFO Client iphash=" + std::to_string(hash(kPeer)) + R"( version="" model="")"}));
}

}  // namespace
}  // namespace telemetry::http
