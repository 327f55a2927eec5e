#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kEqualBody = "{\"problems\":[]}\n";

std::string outdatedBody(const std::string& reported, const std::string& latest) {
  return R"({"problems":[{"title":"Version outdated","msg":"Your version is outdated. Please )"
         R"(update your docker containers. Your version: )" +
         reported + ", latest version: " + latest + "\"}]}\n";
}

std::string clientLine(const Client& client, const std::string& version, const std::string& model) {
  return "INFO Client iphash=" + std::to_string(fnv1a(client.localAddressText())) +
         " version=" + version + " model=" + model;
}

// A service whose latest version is "1.0", fresh for each test so its log holds only that
// test's lines after the start-up record.
class Report : public testing::Test {
 protected:
  Service service_{{.content = "1.0\n"}};

  // The log lines after the start-up record, once `count` of them have come.
  Lines linesAfterStartup(std::size_t count) {
    EXPECT_TRUE(service_.waitForLogLines(count + 1));
    Lines lines = service_.logLines();
    lines.erase(lines.begin());
    return lines;
  }
};

TEST_F(Report, ReplyCarriesTheProblemsList) {
  Client client;
  client.send(request("POST", "/v1", "", R"({"version":"1.0","model":"base"})"));
  const HttpReply equal = client.readReply();
  EXPECT_EQ(equal.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(equal.fieldNames(),
            (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                      "Access-Control-Allow-Headers", "Content-Type", "Date",
                                      "Content-Length"}));
  EXPECT_EQ(equal.field("Content-Type"), "application/json");
  EXPECT_EQ(equal.body, kEqualBody);
  EXPECT_EQ(equal.body.size(), 16u);

  client.send(request("POST", "/v1", "", R"({"version":"0.9","model":"base"})"));
  const HttpReply outdated = client.readReply();
  EXPECT_EQ(outdated.status, 200);
  EXPECT_EQ(outdated.body, outdatedBody("0.9", "1.0"));
  EXPECT_EQ(outdated.body.size(), 155u);
  EXPECT_EQ(linesAfterStartup(2),
            (Lines{clientLine(client, "1.0", "base"), clientLine(client, "0.9", "base")}));
}

TEST_F(Report, BodyFramings) {
  struct Case {
    std::string name;
    std::string raw;
    std::string version;
    std::string model;
  };
  const Case cases[] = {
      {"no body", "POST /v1 HTTP/1.1\r\nHost: a\r\n\r\n", "\"\"", "\"\""},
      {"empty body", "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "\"\"", "\"\""},
      {"chunked",
       "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "b\r\n{\"version\":\r\nf\r\n\"1.0\",\"model\":\"\r\n9\r\ntwo "
       "words\r\n3\r\n\"}\n\r\n0\r\n\r\n",
       "1.0", "\"two words\""},
      {"text content type",
       request("POST", "/v1", "Content-Type: text/plain\r\n", R"({"version":"1.0"})"), "1.0",
       "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.send(c.raw);
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(service_.logLines().back(), clientLine(client, c.version, c.model));
  }
  EXPECT_EQ(service_.logLines().size(), 1 + std::size(cases));
}

TEST_F(Report, BodyCutShortIsReadAsFarAsItCame) {
  Client client;
  client.send(request("POST", "/v1", "Content-Length: 100\r\n") + R"({"version":"1.2"})");
  client.shutdownWrite();
  const HttpReply reply = client.readReply();
  EXPECT_EQ(reply.body, outdatedBody("1.2", "1.0"));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(linesAfterStartup(2), (Lines{"ERROR Error reading body error=\"unexpected EOF\"",
                                         clientLine(client, "1.2", "\"\"")}));
}

TEST_F(Report, BrokenChunkedFramingIsLoggedAndEndsTheConnection) {
  const struct {
    std::string chunks;
    std::string version;  // taken from what came before the framing broke
  } cases[] = {
      {"zz\r\nabc\r\n0\r\n\r\n", ""},      // not a size
      {"3\r\nabcXY0\r\n\r\n", ""},         // no line end after the data
      {"3;\x01\r\nabc\r\n0\r\n\r\n", ""},  // a control byte in an extension
      // A bare line feed where a line end belongs, with nothing after it: decided at once.
      {"f\r\n{\"version\":\"1\"}\r\n0\r\n\n", "1"},
      {"f\n{\"version\":\"1\"}\n0\n\n", ""},
      {"f\r\n{\"version\":\"1\"}\n\n", "1"},
      {"f\r\n{\"version\":\"1\"}\r\n0\r\nX-Trailer: a\n\n", "1"},
      {"f\r\n{\"version\":\"1\"}\r\n0\r\nX-Trailer: a\r\n\n", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    const std::size_t before = service_.logLines().size();
    Client client;
    client.send(request("POST", "/v1", "Transfer-Encoding: chunked\r\n") + c.chunks);
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, outdatedBody(c.version, "1.0"));
    EXPECT_TRUE(client.closedByPeer());
    const Lines lines = service_.logLines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "ERROR Error reading body error=\"malformed chunked encoding\"");
    EXPECT_EQ(lines[before + 1],
              clientLine(client, c.version.empty() ? "\"\"" : c.version, "\"\""));
  }
}

// A body that the route does not read is still read past, and broken framing in it ends the
// connection at once, unlogged, after the reply.
TEST_F(Report, BrokenChunkedFramingOfAnUnreadBodyEndsTheConnection) {
  const struct {
    std::string method;
    std::string target;
    int status;
  } routes[] = {{"OPTIONS", "/v1", 200}, {"POST", "/elsewhere", 404}};
  const std::string bodies[] = {"zz\r\n", "f\r\n{\"version\":\"1\"}\r\n0\r\n\n",
                                "f\r\n{\"version\":\"1\"}\r\n0\r\nX-Trailer: a\n"};
  for (const auto& route : routes) {
    for (const std::string& chunks : bodies) {
      SCOPED_TRACE(route.method + " " + route.target + " " + chunks);
      Client client;
      client.send(request(route.method, route.target, "Transfer-Encoding: chunked\r\n") + chunks);
      EXPECT_EQ(client.readReply().status, route.status);
      EXPECT_TRUE(client.closedByPeer());
    }
  }
  EXPECT_EQ(service_.logLines().size(), 1u);
}

TEST_F(Report, ResetMidBodyIsLoggedAndServingGoesOn) {
  std::string peer;
  {
    Client client;
    peer = client.localAddressText();
    client.send(request("POST", "/v1", "Content-Length: 100\r\n") + R"({"vers)");
    ASSERT_TRUE(client.silentFor(100ms));
    client.reset();
  }
  const Lines lines = linesAfterStartup(2);
  EXPECT_EQ(lines[0], "ERROR Error reading body error=\"read tcp 127.0.0.1:9999->" + peer +
                          ": read: connection reset by peer\"");
  EXPECT_EQ(lines[1],
            "INFO Client iphash=" + std::to_string(fnv1a(peer)) + " version=\"\" model=\"\"");
  Client next;
  next.send(request("OPTIONS", "/v1"));
  EXPECT_EQ(next.readReply().status, 200);
}

TEST_F(Report, BodyOverTheBoundIsRefused) {
  constexpr std::size_t kBound = 1 << 20;
  const std::string report = R"({"version":"1.0"})";
  {
    // At the bound: taken in.
    Client client;
    client.send(request("POST", "/v1", "", report + std::string(kBound - report.size(), ' ')));
    EXPECT_EQ(client.readReply().body, kEqualBody);
  }
  const std::string refused[] = {
      request("POST", "/v1", "Content-Length: " + std::to_string(kBound + 1) + "\r\n"),
      request("POST", "/v1", "Transfer-Encoding: chunked\r\n") + "80000\r\n" +
          std::string(0x80000, ' ') + "\r\n80001\r\n",
  };
  for (const std::string& raw : refused) {
    SCOPED_TRACE(raw.substr(0, 80));
    const std::size_t before = service_.logLines().size();
    Client client;
    client.send(raw);
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Content Too Large");
    EXPECT_EQ(reply.field("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(reply.field("Content-Length"), "0");
    EXPECT_EQ(reply.field("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
    const Lines lines = service_.logLines();
    EXPECT_EQ(Lines(lines.begin() + std::ptrdiff_t(before), lines.end()),
              Lines{"ERROR Error reading body error=\"request body too large\""});
  }
}

TEST_F(Report, AddressHashIsOfThePeerTextAndStaysWithTheConnection) {
  std::set<std::string> hashes;
  for (const bool ipv6 : {false, true, false}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Client client(ipv6);
    const std::string peer = client.localAddressText();
    EXPECT_EQ(peer.front() == '[', ipv6) << peer;
    for (int i = 0; i < 2; ++i) {
      client.send(request("POST", "/v1", "", R"({"version":"1.0","model":"m"})"));
      EXPECT_EQ(client.readReply().body, kEqualBody);
      EXPECT_EQ(service_.logLines().back(),
                "INFO Client iphash=" + std::to_string(fnv1a(peer)) + " version=1.0 model=m");
    }
    hashes.insert(std::to_string(fnv1a(peer)));
  }
  // A new connection comes from another port, so its value differs.
  EXPECT_EQ(hashes.size(), 3u);
}

TEST_F(Report, ContinueIsSentOnlyWhenTheBodyIsAwaited) {
  Client client;
  const std::string body = R"({"version":"1.0"})";
  client.send(
      request("POST", "/v1",
              "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  const HttpReply interim = client.readReply();
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.fields.empty());
  client.send(body);
  EXPECT_EQ(client.readReply().body, kEqualBody);

  // An HTTP/1.0 client gets no interim reply: its expectation is ignored.
  Client old;
  old.send("POST /v1 HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  const HttpReply answered = old.readReply();
  EXPECT_EQ(answered.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answered.body, kEqualBody);

  // A report sent to a path that is not clean is not read: no "100 Continue", no record.
  client.send(request("POST", "//v1", "Expect: 100-continue\r\nContent-Length: 5\r\n"));
  EXPECT_EQ(client.readReply().status, 301);
  EXPECT_EQ(service_.logLines().size(), 3u);
}

// Two reports in one stream, cut at every kind of place: whatever part of a request has come
// when the service looks, each report gets its reply and its record, in order.
TEST_F(Report, ReportsCutAnywhereAreAnsweredInOrder) {
  const std::string first = request("POST", "/v1", "", R"({"version":"0.9","model":"a"})");
  const std::string second = request("POST", "/v1", "", R"({"version":"1.0","model":"b"})");
  const std::string stream = first + second;
  const std::size_t cuts[] = {1,
                              first.find("\r\n") + 1,
                              first.find("\r\n\r\n") + 2,
                              first.find("\r\n\r\n") + 4,
                              first.size() - 1,
                              first.size(),
                              first.size() + 10,
                              stream.size() - 1};
  Lines expected;
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Client client;
    client.send(stream.substr(0, cut));
    std::this_thread::sleep_for(20ms);
    client.send(stream.substr(cut));
    EXPECT_EQ(client.readReply().body, outdatedBody("0.9", "1.0"));
    EXPECT_EQ(client.readReply().body, kEqualBody);
    EXPECT_TRUE(client.silentFor(50ms));
    expected.push_back(clientLine(client, "0.9", "a"));
    expected.push_back(clientLine(client, "1.0", "b"));
  }
  EXPECT_EQ(linesAfterStartup(expected.size()), expected);
}

// A client that pipelines far more than the socket buffers hold before it reads anything:
// once it reads, every reply arrives whole and in order, and the connection stays open.
TEST_F(Report, BackedUpRepliesAllArriveInOrder) {
  constexpr int kReports = 4000;
  const std::string equal = request("POST", "/v1", "", R"({"version":"1.0","model":"a"})");
  const std::string outdated = request("POST", "/v1", "", R"({"version":"0.9","model":"a"})");
  std::string batch;
  for (int i = 0; i < kReports; ++i) batch += i % 2 == 0 ? equal : outdated;
  Client client;
  // Sends without blocking, so that a service that stops reading fails the test rather
  // than hanging it.
  std::atomic<bool> stop = false;
  std::thread sender([&] {
    for (std::string_view rest = batch; !rest.empty() && !stop;) {
      const std::size_t sent = client.sendSome(rest);
      rest.remove_prefix(sent);
      if (sent == 0) std::this_thread::sleep_for(1ms);
    }
  });
  struct StopOnExit {
    std::atomic<bool>& stop;
    std::thread& sender;
    ~StopOnExit() {
      stop = true;
      sender.join();
    }
  } stop_on_exit{stop, sender};
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < kReports; ++i) {
    const HttpReply reply = client.readReply();
    ASSERT_EQ(reply.body, i % 2 == 0 ? kEqualBody : outdatedBody("0.9", "1.0")) << "reply " << i;
  }
  client.send(equal);
  EXPECT_EQ(client.readReply().body, kEqualBody);
  EXPECT_TRUE(service_.waitForLogLines(1 + kReports + 1));
}

TEST_F(Report, ClientGoneBeforeTheReplyIsNoFailure) {
  {
    Client client;
    client.send(request("POST", "/v1", "", R"({"version":"1.0"})"));
    client.reset();
  }
  ASSERT_TRUE(service_.waitForLogLines(2));
  Client next;
  next.send(request("OPTIONS", "/v1"));
  EXPECT_EQ(next.readReply().status, 200);
  const Lines lines = service_.logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("INFO Client ")) << lines[1];
}

// The latest version as the file gives it meets the reported one in the reply. The unit
// tests hold the whole table of versions; these rows take the latest one through the file.
TEST(ReportVersions, LatestVersionFromTheFileIsComparedAndQuoted) {
  struct Case {
    std::string file;
    std::string reported_json;  // the JSON text of the reported version
    std::string expected_body;
  };
  const Case cases[] = {
      {"\n", R"("")", kEqualBody},
      {"1.1\r\n", R"("1.1")", outdatedBody("1.1", "1.1\\r")},
      {"1\xff"
       "2\n",
       R"("1<")", outdatedBody("1\\u003c", "1\\ufffd2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.file) << " vs " << c.reported_json);
    Service service({.content = c.file});
    Client client;
    client.send(request("POST", "/v1", "", "{\"version\":" + c.reported_json + "}"));
    EXPECT_EQ(client.readReply().body, c.expected_body);
  }
}

}  // namespace
}  // namespace telemetry::e2e
