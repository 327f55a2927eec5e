/*
 * Runs the router alone, without a connection or parser, over tables of methods and targets. Each
 * case builds a Reply over its own string and a Request, passes both to serve, then compares
 * status, fields, body and whether the connection is to close. A target either reaches the report
 * handler, which sets the CORS fields, or is answered by the router itself, without them. A POST
 * to the report route stops halfway: it has its fields and a body reader maker, but no status.
 */
#include "telemetry/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"
#include "telemetry/report.hpp"
#include "tests/unit/support.hpp"

namespace telemetry::http {
namespace {

using testing_support::FieldList;
using testing_support::fieldsOf;
using testing_support::reportRouter;

// The routes here write no record; a request still names a log.
Logger& testLog() {
  // Built on the first call and kept until the program exits, so the reference outlives every
  // request made in these tests.
  static testing_support::MemoryLog log;
  return log.logger();
}

using namespace std::literals;

// Compared as a whole with what fieldsOf returns, so the order counts too: the same three fields
// set in another order would fail.
const FieldList kCorsFields = {{"Access-Control-Allow-Origin", "*"},
                               {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                               {"Access-Control-Allow-Headers", "Content-Type"}};

// One name with a value is enough for true, so expecting false asks that all three be absent. A
// field with an empty value counts as absent.
bool hasCorsField(const Reply& reply) {
  for (const auto& [name, value] : kCorsFields) {
    if (!reply.field(name).empty()) return true;
  }
  return false;
}

// The first three must carry exactly the CORS fields and the others none of them, which tells the
// handler's answers from the router's.
enum class Outcome {
  kOptions,     // the handler's 200
  kRefused,     // the handler's 405
  kReport,      // the handler asked for the body
  kNotFound,    // the router's 404
  kRedirect,    // the router's 301 to `location`
  kAsteriskOk,  // OPTIONS *
  kBadRequest,  // 400, and the connection ends
};

// Only kRedirect reads the location. One target holds a NUL byte: its sv suffix keeps all 4 bytes,
// where a plain literal would end after the slash.
struct RouteCase {
  std::string_view method;
  std::string_view target;
  Outcome outcome;
  std::string_view location = {};
};

void expectOutcome(const RouteCase& c, const Reply& w, const Request& r) {
  // The handler asks for the body by leaving a maker on the request. It must stay null for the
  // other outcomes, even for a POST that is redirected or not found.
  const bool reads_body = r.bodyReaderMaker() != nullptr;
  EXPECT_EQ(reads_body, c.outcome == Outcome::kReport);
  EXPECT_EQ(w.closesConnection(), c.outcome == Outcome::kBadRequest);
  switch (c.outcome) {
    case Outcome::kOptions:
    case Outcome::kRefused:
      EXPECT_EQ(w.status(), c.outcome == Outcome::kOptions ? 200 : 405);
      EXPECT_EQ(fieldsOf(w), kCorsFields);
      EXPECT_EQ(w.body(), "");
      break;
    case Outcome::kReport:
      // No status yet, as the answer waits for the body, but the CORS fields are already in place.
      EXPECT_EQ(w.status(), 0);
      EXPECT_EQ(fieldsOf(w), kCorsFields);
      EXPECT_EQ(w.body(), "");
      break;
    case Outcome::kNotFound:
      EXPECT_EQ(w.status(), 404);
      // Comparing the full list also rules out the CORS fields, so hasCorsField is not needed
      // here.
      EXPECT_EQ(fieldsOf(w), (FieldList{{"Content-Type", "text/plain; charset=utf-8"},
                                        {"X-Content-Type-Options", "nosniff"}}));
      EXPECT_EQ(w.body(), "404 page not found\n");
      break;
    case Outcome::kRedirect:
      EXPECT_EQ(w.status(), 301);
      EXPECT_EQ(w.field("Location"), c.location);
      EXPECT_FALSE(hasCorsField(w));
      break;
    case Outcome::kAsteriskOk:
      EXPECT_EQ(w.status(), 200);
      EXPECT_TRUE(w.fields().empty());
      EXPECT_EQ(w.body(), "");
      break;
    case Outcome::kBadRequest:
      EXPECT_EQ(w.status(), 400);
      EXPECT_FALSE(hasCorsField(w));
      break;
  }
}

// An encoded slash does not split the path: "/%761" is %76, a 'v', then '1', and matches, but
// "/%2Fv1" is one segment holding a slash and is not found, where "//v1" is redirected. Cleaning
// keeps a trailing slash, so "/v1//" becomes "/v1/", while "/v1/." loses its slash with the dot. A
// query is carried into the location, but a bare "?" is dropped.
TEST(Router, RoutesAndAnswers) {
  const RouteCase kCases[] = {
      // Method dispatch on the report route.
      {"OPTIONS", "/v1", Outcome::kOptions},
      {"GET", "/v1", Outcome::kRefused},
      {"HEAD", "/v1", Outcome::kRefused},
      {"PUT", "/v1", Outcome::kRefused},
      {"DELETE", "/v1", Outcome::kRefused},
      {"TRACE", "/v1", Outcome::kRefused},
      {"CONNECT", "/v1", Outcome::kRefused},
      {"post", "/v1", Outcome::kRefused},
      {"options", "/v1", Outcome::kRefused},
      {"POSTS", "/v1", Outcome::kRefused},
      {"POST", "/v1", Outcome::kReport},
      // The query plays no part; the segment is compared percent-decoded.
      {"OPTIONS", "/v1?x=1", Outcome::kOptions},
      {"POST", "/v1?x=1", Outcome::kReport},
      {"OPTIONS", "/v1?", Outcome::kOptions},
      {"OPTIONS", "/%761", Outcome::kOptions},
      {"OPTIONS", "/v%31", Outcome::kOptions},
      {"POST", "/%76%31", Outcome::kReport},
      // Paths that are clean but not the route.
      {"GET", "/V1", Outcome::kNotFound},
      {"GET", "/v1/", Outcome::kNotFound},
      {"GET", "/v1/x", Outcome::kNotFound},
      {"GET", "/v1x", Outcome::kNotFound},
      {"GET", "/", Outcome::kNotFound},
      {"GET", "/%2Fv1", Outcome::kNotFound},
      {"GET", "/v1%2F", Outcome::kNotFound},
      {"POST", "/v2", Outcome::kNotFound},
      {"OPTIONS", "/v", Outcome::kNotFound},
      // Paths that are not clean, whether or not the clean one is the route.
      {"GET", "//v1", Outcome::kRedirect, "/v1"},
      {"GET", "/./v1", Outcome::kRedirect, "/v1"},
      {"GET", "/x/../v1", Outcome::kRedirect, "/v1"},
      {"GET", "/../v1", Outcome::kRedirect, "/v1"},
      {"GET", "/v1/.", Outcome::kRedirect, "/v1"},
      {"GET", "//v1?a=b", Outcome::kRedirect, "/v1?a=b"},
      {"GET", "//v1?", Outcome::kRedirect, "/v1"},
      {"HEAD", "//v1", Outcome::kRedirect, "/v1"},
      {"OPTIONS", "//v1", Outcome::kRedirect, "/v1"},
      {"POST", "//v1", Outcome::kRedirect, "/v1"},
      {"POST", "/./v1?x=1", Outcome::kRedirect, "/v1?x=1"},
      {"GET", "/v1//", Outcome::kRedirect, "/v1/"},
      {"GET", "//x", Outcome::kRedirect, "/x"},
      // CONNECT is looked up unchanged.
      {"CONNECT", "//v1", Outcome::kNotFound},
      {"CONNECT", "/./v1", Outcome::kNotFound},
      {"CONNECT", "example.com:443", Outcome::kNotFound},
      // The asterisk target.
      {"OPTIONS", "*", Outcome::kAsteriskOk},
      {"GET", "*", Outcome::kBadRequest},
      {"options", "*", Outcome::kBadRequest},
      {"POST", "*", Outcome::kBadRequest},
      // Absolute-form: the host plays no part.
      {"OPTIONS", "http://example.com/v1", Outcome::kOptions},
      {"POST", "http://example.com:9999/v1?x=1", Outcome::kReport},
      {"GET", "http://example.com//v1", Outcome::kRedirect, "/v1"},
      {"GET", "http://example.com/x", Outcome::kNotFound},
      // Targets that are no request-target.
      {"GET", "/a b", Outcome::kBadRequest},
      {"GET", "/%zz", Outcome::kBadRequest},
      {"GET", "/v1%", Outcome::kBadRequest},
      {"POST", "/v1?x=%", Outcome::kBadRequest},
      {"OPTIONS", "/v1#x", Outcome::kBadRequest},
      {"GET", "", Outcome::kBadRequest},
      {"GET", "v1", Outcome::kBadRequest},
      {"GET",
       "/\x00"
       "v1"sv,
       Outcome::kBadRequest},
      {"CONNECT", "example.com:x", Outcome::kBadRequest},
  };
  for (const RouteCase& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    std::string body;
    // The string is declared before the reply built on it, so it is destroyed after it.
    Reply w(body);
    Request r(c.method, c.target, "127.0.0.1:80", testLog());
    reportRouter().serve(w, r);
    expectOutcome(c, w, r);
  }
}

// Whatever the target holds, the redirect's body is the same few bytes: only "Location"
// carries the target, and it carries it as the rules give it.
TEST(Router, RedirectBodyIsFixedWhateverTheTarget) {
  // 5 bytes and 65536 ampersands. HTML escapes both the quote and the ampersand, so a body that
  // quoted the target would be long and altered.
  const std::string long_query = "a='&b" + std::string(64 * 1024, '&');
  // Targets and locations are owned strings because some are joined at run time, and a view of
  // such a temporary would dangle. GET gets a type and a body, HEAD the type alone, POST and
  // OPTIONS neither.
  const struct {
    std::string_view method;
    std::string target;
    std::string location;
    std::string_view content_type;
    std::string_view body;
  } kCases[] = {
      {"GET", "//v1?a='&b", "/v1?a='&b", "text/plain; charset=utf-8", "301 Moved Permanently\n"},
      {"GET", "//v1?" + long_query, "/v1?" + long_query, "text/plain; charset=utf-8",
       "301 Moved Permanently\n"},
      {"GET", "/a/../" + std::string(1000, 'x'), "/" + std::string(1000, 'x'),
       "text/plain; charset=utf-8", "301 Moved Permanently\n"},
      {"HEAD", "//v1?" + long_query, "/v1?" + long_query, "text/plain; charset=utf-8", ""},
      {"POST", "//v1?" + long_query, "/v1?" + long_query, "", ""},
      {"OPTIONS", "//v1?a='&b", "/v1?a='&b", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 40));
    std::string body;
    Reply w(body);
    Request r(c.method, c.target, "127.0.0.1:80", testLog());
    reportRouter().serve(w, r);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.field("Location"), c.location);
    EXPECT_EQ(w.field("Content-Type"), c.content_type);
    EXPECT_EQ(w.body(), c.body);
  }
}

// The same request gets 200 from reportRouter, so the 404 comes from the missing route and not
// from the method or target.
TEST(Router, AnswersWithoutRoutes) {
  const Router empty;
  std::string body;
  Reply w(body);
  Request r("OPTIONS", "/v1", "127.0.0.1:80", testLog());
  empty.serve(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

}  // namespace
}  // namespace telemetry::http
