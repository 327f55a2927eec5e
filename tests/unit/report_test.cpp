#include "telemetry/report.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"
#include "telemetry/process_values.hpp"
#include "tests/unit/support.hpp"

namespace telemetry {
namespace {

using testing_support::FieldList;
using testing_support::fieldsOf;
using testing_support::MemoryLog;
using Lines = std::vector<std::string>;

using namespace std::literals;

constexpr std::string_view kPeer = "127.0.0.1:80";
constexpr std::string_view kPeerHash = "4048989220";  // FNV-1a of kPeer

struct Answer {
  int status = 0;
  FieldList fields;
  std::string body;
  bool closes = false;
  Lines log;
};

// A POST to the report route as the connection serves it: the handler, then its body reader,
// given `body` a byte at a time and then `end`.
Answer post(std::string_view body, const http::BodyEnd& end = {}) {
  std::string buffer;
  http::Reply w(buffer);
  MemoryLog log;
  http::Request r("POST", "/v1", kPeer, log.logger());
  Answer answer;
  versionHandler(w, r);
  EXPECT_NE(r.bodyReaderMaker(), nullptr);
  if (!r.bodyReaderMaker()) return answer;
  const std::unique_ptr<http::BodyReader> reader = r.bodyReaderMaker()();
  reader->start();
  for (std::size_t i = 0; i < body.size(); ++i) reader->take(body.substr(i, 1));
  reader->finish(w, r, end);
  answer.log = log.takeLines();
  answer.status = w.status();
  answer.fields = fieldsOf(w);
  answer.body = std::string(w.body());
  answer.closes = w.closesConnection();
  return answer;
}

const FieldList kReplyFields = {{"Access-Control-Allow-Origin", "*"},
                                {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                                {"Access-Control-Allow-Headers", "Content-Type"},
                                {"Content-Type", "application/json"}};

const std::string kEqualBody = "{\"problems\":[]}\n";

std::string outdatedBody(std::string_view reported, std::string_view latest) {
  return R"({"problems":[{"title":"Version outdated","msg":"Your version is outdated. Please )"
         R"(update your docker containers. Your version: )" +
         std::string(reported) + ", latest version: " + std::string(latest) + "\"}]}\n";
}

std::string clientRecord(std::string_view version, std::string_view model) {
  return "INFO Client iphash=" + std::string(kPeerHash) + " version=" + std::string(version) +
         " model=" + std::string(model);
}

struct VersionCase {
  std::string_view latest;
  std::string_view body;            // the report as sent
  std::string expected_body;        // of the reply
  std::string_view record_version;  // as the Client record writes it
  std::string_view record_model = "base";
};

// The reported version against the latest one: equal byte for byte or outdated, each quoted
// by the reply's escapes in "msg" and by the log's text rule in the record.
TEST(Report, AnswersByTheReportedAndTheLatestVersion) {
  const VersionCase kCases[] = {
      {"1.1", R"({"version":"1.1","model":"base"})", kEqualBody, "1.1"},
      {"1.1", R"({"version":"1.0","model":"base"})", outdatedBody("1.0", "1.1"), "1.0"},
      {"1.1", R"({"version":"v1.1","model":"base"})", outdatedBody("v1.1", "1.1"), "v1.1"},
      {"1.1", R"({"version":"1.1 ","model":"base"})", outdatedBody("1.1 ", "1.1"), R"("1.1 ")"},
      {"v1.1", R"({"version":"V1.1","model":"base"})", outdatedBody("V1.1", "v1.1"), "V1.1"},
      {"1.1", R"({"version":"1.1.0","model":"base"})", outdatedBody("1.1.0", "1.1"), "1.1.0"},
      // An empty latest version equals only an empty reported one.
      {"", R"({"model":"base"})", kEqualBody, R"("")"},
      {"", R"({"version":"","model":"base"})", kEqualBody, R"("")"},
      {"", R"({"version":"1.1","model":"base"})", outdatedBody("1.1", ""), "1.1"},
      {"1.1", R"({"model":"base"})", outdatedBody("", "1.1"), R"("")"},
      {"1.1\r", R"({"version":"1.1","model":"base"})", outdatedBody("1.1", "1.1\\r"), "1.1"},
      // The escapes of the reply, in either version.
      {"1.1", R"({"version":"1.0<2>1","model":"base"})", outdatedBody("1.0\\u003c2\\u003e1", "1.1"),
       "1.0<2>1"},
      {"1.1", R"({"version":"R&D","model":"base"})", outdatedBody("R\\u0026D", "1.1"), "R&D"},
      {"1.1", R"({"version":"a\"b\\c","model":"base"})", outdatedBody("a\\\"b\\\\c", "1.1"),
       R"("a\"b\\c")"},
      {"1.1", R"({"version":"\u2028\u2029","model":"base"})", outdatedBody("\\u2028\\u2029", "1.1"),
       R"("\u2028\u2029")"},
      {"1.1", "{\"version\":\"\xc3\xa9\x7f\",\"model\":\"base\"}",
       outdatedBody("\xc3\xa9\x7f", "1.1"), "\xc3\xa9\x7f"},
      {"1\xff"
       "2",
       R"({"version":"1","model":"base"})", outdatedBody("1", "1\\ufffd2"), "1"},
      {"<&>", R"({"version":"","model":"base"})", outdatedBody("", "\\u003c\\u0026\\u003e"),
       R"("")"},
      // A placeholder in a version is copied as it is.
      {"1.1", R"({"version":"1.0%s","model":"base"})", outdatedBody("1.0%s", "1.1"), "1.0%s"},
      {"%s%d", R"({"version":"%s%d","model":"base"})", kEqualBody, "%s%d"},
      // The model plays no part in the reply.
      {"1.1", R"({"version":"1.1","model":"two words"})", kEqualBody, "1.1", R"("two words")"},
      {"1.1", R"({"version":"1.1"})", kEqualBody, "1.1", R"("")"},
  };
  const std::string latest_before = version;
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "latest " << testing::PrintToString(std::string(c.latest))
                                    << ", report " << c.body);
    version = std::string(c.latest);
    const Answer answer = post(c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.fields, kReplyFields);
    EXPECT_EQ(answer.body, c.expected_body);
    EXPECT_FALSE(answer.closes);
    EXPECT_EQ(answer.log, (Lines{clientRecord(c.record_version, c.record_model)}));
  }
  version = latest_before;
}

// A body whose read failed is logged first and then read as far as it came; one over the bound
// is refused and not read at all.
TEST(Report, BodyFailuresAreLogged) {
  const std::string latest_before = version;
  version = "1.0";
  const Answer cut = post(R"({"version":"1.0","model":"base"})", {.error = "unexpected EOF"});
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, kEqualBody);
  EXPECT_EQ(cut.log, (Lines{R"(ERROR Error reading body error="unexpected EOF")",
                            clientRecord("1.0", "base")}));

  const Answer broken = post(R"({"version":"1.0")", {.error = "unexpected EOF"});
  EXPECT_EQ(broken.body, outdatedBody("", "1.0"));
  EXPECT_EQ(broken.log, (Lines{R"(ERROR Error reading body error="unexpected EOF")",
                               clientRecord(R"("")", R"("")")}));

  const Answer too_large = post("", {.too_large = true});
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.fields, FieldList(kReplyFields.begin(), kReplyFields.end() - 1));
  EXPECT_EQ(too_large.body, "");
  EXPECT_TRUE(too_large.closes);
  EXPECT_EQ(too_large.log, (Lines{R"(ERROR Error reading body error="request body too large")"}));
  version = latest_before;
}

// The bytes that the allocator has handed out and not had back.
std::size_t allocatedBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A report whose version takes hundreds of kilobytes gets a reply as large, written where the
// reply holds its body: once the reply is handed on, nothing of it stays with the thread for
// its next replies.
TEST(Report, GivesBackTheBufferOfAnOutsizedReply) {
  const std::string latest_before = version;
  version = "1.0";
  post(R"({"version":"1.1","model":"base"})");  // the thread's buffers as every reply needs them
  const std::size_t before = allocatedBytes();
  if (before == 0) GTEST_SKIP() << "the allocator does not count its bytes";
  EXPECT_GT(post(R"({"version":")" + std::string(300 * 1024, '\xff') + R"("})").body.size(),
            900 * 1024u);
  EXPECT_LT(allocatedBytes(), before + 64 * 1024);
  version = latest_before;
}

TEST(Report, HashIsFnv1a) {
  const std::pair<std::string_view, std::uint32_t> kCases[] = {
      {"", 2166136261u},       {"127.0.0.1:80", 4048989220u}, {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u}, {"\x00"sv, 84696351u},         {"\xff", 2047574606u},
  };
  for (const auto& [text, expected] : kCases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(hash(text), expected);
  }
}

}  // namespace
}  // namespace telemetry
