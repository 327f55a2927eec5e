#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The service for the tests that run it out of descriptors (see OutOfFileDescriptors below).
constexpr const char* kFileLimitBinary = TELEMETRY_FILE_LIMIT_BINARY;

const std::string kEqualBody = "{\"problems\":[]}\n";
const std::string kReport = request("POST", "/v1", "", R"({"version":"1.0","model":"m"})");

// Each of these could be read two ways by two parsers; each is refused whole, with nothing
// after it served.
TEST(Hostile, SmugglingVectorsAreRefusedAndEndTheConnection) {
  const std::string rows[] = {
      "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 30\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, chunked\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",  // obs-fold
      "POST /v1 HTTP/1.1\r\nHost: a\r\nX: y\r\n\tTransfer-Encoding: chunked\r\n\r\n",
      "POST /v1 HTTP/1.1\r\n Host: a\r\n\r\n",  // white space before the first field
      "POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n",
      "POST /v1 HTTP/1.1\rHost: a\r\n\r\n",  // a bare CR
      "POST /v1 HTTP/1.1\nHost: a\n\n",      // bare LF line ends
      "POST /v1 HTTP/1.1\r\nHost: a\r\nX-A\x01: b\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nX(y): b\r\n\r\n",
      "POST /v1 HTTP/1.1\r\nHost: a\r\nX: b\x01"
      "c\r\n\r\n",
      std::string("POST /v1 HTTP/1.1\r\nHost: a\r\nX: b\0c\r\n\r\n", 36),
      "POST /v1 HTTP/1.1\r\nHost: a\r\nX: b\x7f"
      "c\r\n\r\n",
      "POST /v1 HTTP/1.1\r\n\r\n",                        // no Host
      "POST /v1 HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",  // two Host
  };
  Service service({.content = "1.0\n"});
  for (const std::string& raw : rows) {
    SCOPED_TRACE(testing::PrintToString(raw));
    // Sent whole, and in two parts: a folded line is then cut off from the line before it,
    // any other request in the middle.
    const std::size_t fold = std::min(raw.find("\n "), raw.find("\n\t"));
    const std::size_t cuts[] = {raw.size(), fold != std::string::npos ? fold + 1 : raw.size() / 2};
    for (const std::size_t cut : cuts) {
      Client client;
      client.send(raw.substr(0, cut));
      std::this_thread::sleep_for(10ms);
      client.send(raw.substr(cut) + kReport);
      const std::string wire = client.readToEnd();
      EXPECT_TRUE(wire.starts_with("HTTP/1.1 400 Bad Request\r\n")) << wire << " cut " << cut;
      EXPECT_EQ(wire.find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << wire;
    }
  }
  EXPECT_EQ(service.logLines(), Lines{"INFO Starting server at http://localhost:9999"});
}

// Bytes that can never become a request (another protocol, noise, a request line with no
// version) are refused as soon as they show it, whether or not more could come.
TEST(Hostile, BytesThatCanNeverBeARequestAreRefusedAtOnce) {
  const std::string rows[] = {
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS ClientHello
      "SSH-2.0-OpenSSH_9.2\r\n",
      "GET /v1\r\n",  // HTTP/0.9
      "G\x01T /v1 HTTP/1.1\r\n",
      "GET /v1 HTTP/2.0\r\n",
      std::string(64, '\x80'),
  };
  Service service({.content = "1.0\n"});
  for (const std::string& raw : rows) {
    SCOPED_TRACE(testing::PrintToString(raw));
    Client client;
    const auto sent = std::chrono::steady_clock::now();
    client.send(raw);
    const std::string wire = client.readToEnd();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 400 Bad Request\r\n")) << wire;
  }
}

// What RFC 9112 asks a server to take: empty lines before a request, a later minor version,
// an empty element in the list of codings. HTTP/1.0 with a Transfer-Encoding is served, and
// then the connection ends, with what was pipelined behind it unread.
TEST(Hostile, LenientWhereTheProtocolAsksAndClosesBehindAnHttp10Coding) {
  Service service({.content = "1.0\n"});
  const std::string report = R"({"version":"1.0","model":"m"})";
  {
    Client client;
    client.send("\r\n\r\n" + kReport + "\r\n" + kReport);
    EXPECT_EQ(client.readReply().body, kEqualBody);
    EXPECT_EQ(client.readReply().body, kEqualBody);
  }
  {
    Client client;
    client.send("POST /v1 HTTP/1.2\r\nHost: a\r\nContent-Length: 29\r\n\r\n" + report);
    EXPECT_EQ(client.readReply().body, kEqualBody);
  }
  {
    Client client;
    client.send("POST /v1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n1d\r\n" +
                report + "\r\n0\r\n\r\n");
    EXPECT_EQ(client.readReply().body, kEqualBody);
  }
  {
    Client client;
    client.send(
        "POST /v1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1d\r\n" +
        report + "\r\n0\r\n\r\n" + kReport);
    const std::string wire = client.readToEnd();
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
    EXPECT_EQ(wire.find("keep-alive"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << wire;
  }
  EXPECT_TRUE(service.waitForLogLines(6));
}

// A refusal sent before the request has been read whole reaches a client that sends all of
// its request before it reads: the service shuts its sending side, then reads and drops what
// still comes before it closes, so that the close is no reset.
TEST(Hostile, ARefusalBeforeTheRequestIsReadReachesAClientThatSendsItAll) {
  const std::string megabyte(1 << 20, 'x');
  const struct {
    std::string request;
    int status;
  } kRows[] = {
      {"POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3145728\r\n\r\n" + megabyte + megabyte +
           megabyte,
       413},
      {"POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "200000\r\n" +
           megabyte + megabyte,
       400},
      {"GET /v1 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n" +
           megabyte,
       405},
      {"POST /v1 HTTP/1.1\r\nHost: a\r\nExpect: later\r\nContent-Length: 2097152\r\n\r\n" +
           megabyte + megabyte,
       417},
  };
  Service service({.content = "1.0\n"});
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.status);
    Client client;
    client.send(row.request);
    const HttpReply reply = client.readReply();
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.field("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

// A chunk size that overflows is a broken body: the report is answered from what came, and
// the connection ends before anything after it is read.
TEST(Hostile, ChunkSizeOverflowEndsTheConnection) {
  Service service({.content = "1.0\n"});
  Client client;
  client.send(request("POST", "/v1", "Transfer-Encoding: chunked\r\n") + "10000000000000000\r\n" +
              kReport);
  const std::string wire = client.readToEnd();
  EXPECT_EQ(wire.find("HTTP/1.1", 1), std::string::npos) << wire;
  const Lines lines = service.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "ERROR Error reading body error=\"malformed chunked encoding\"");
}

// A chunk line or trailer that never ends is held only up to the header limit, then refused
// as broken framing, so no client can make the service buffer without bound.
TEST(Hostile, EndlessChunkLinesAndTrailersAreCutOff) {
  Service service({.content = "1.0\n"});
  const std::string cases[] = {
      "5;" + std::string(2 << 20, 'e'),                // a chunk extension
      "0\r\nX-Trailer: " + std::string(2 << 20, 't'),  // a trailer field
  };
  for (const std::string& chunks : cases) {
    SCOPED_TRACE(chunks.substr(0, 20));
    const std::size_t before = service.logLines().size();
    Client client;
    client.send(request("POST", "/v1", "Transfer-Encoding: chunked\r\n"));
    std::size_t sent = 0;
    for (int i = 0; i < 2000 && sent < chunks.size(); ++i) {
      sent += client.sendSome(std::string_view(chunks).substr(sent));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client.readReply().status, 200);
    const Lines lines = service.logLines();
    ASSERT_GE(lines.size(), before + 1);
    EXPECT_EQ(lines[before], "ERROR Error reading body error=\"malformed chunked encoding\"");
  }
}

// Starts the service on at most `cores` of this process's cores, so that its worker pool has
// a known size whatever the machine; the child takes the affinity that its parent has.
std::unique_ptr<Service> startOnCores(unsigned cores, const Launch& launch) {
  cpu_set_t own;
  if (::sched_getaffinity(0, sizeof own, &own) != 0) throw std::runtime_error("sched_getaffinity");
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (int cpu = 0; cpu < CPU_SETSIZE && unsigned(CPU_COUNT(&narrowed)) < cores; ++cpu) {
    if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &narrowed);
  }
  ::sched_setaffinity(0, sizeof narrowed, &narrowed);
  auto service = std::make_unique<Service>(VersionFile{.content = "1.0\n"}, launch);
  ::sched_setaffinity(0, sizeof own, &own);
  return service;
}

unsigned usableCores(unsigned at_most) {
  cpu_set_t own;
  ::sched_getaffinity(0, sizeof own, &own);
  return std::min(at_most, unsigned(CPU_COUNT(&own)));
}

// Waits until the process holds `count` descriptors; returns how many it holds then.
// Waits up to 5 s for the service to hold `count` descriptors; returns the count last seen,
// which is `count` once it has been seen, even if a file the runtime reads for itself (such as
// a sanitizer's look at /proc) is open a moment later.
std::size_t waitForDescriptors(const Service& service, std::size_t count) {
  std::size_t open = service.openDescriptors();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       open != count && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    open = service.openDescriptors();
  }
  return open;
}

// The line of a pool of `loops` where `cores` wanted one each.
std::string poolCutLine(unsigned loops, unsigned cores, unsigned long open_files) {
  return "http: serving on " + std::to_string(loops) + " of " + std::to_string(cores) +
         " event loops: the open-file limit is " + std::to_string(open_files);
}

// The accept retries' delays, in order: a run starts at 5ms, doubles up to 1s and stays
// there, and starts over only where an accept got through.
void expectRetryRuns(const std::vector<std::string>& delays) {
  const std::vector<std::string> kRun = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                         "160ms", "320ms", "640ms", "1s"};
  std::size_t step = 0;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    if (delays[i] == kRun[0]) step = 0;
    EXPECT_EQ(delays[i], kRun[std::min(step, kRun.size() - 1)]) << "delay " << i;
    ++step;
  }
  EXPECT_GE(step, kRun.size()) << "the last run did not reach 1s";
}

// Under a hard limit on open files low enough that the worker pool takes a large share of it,
// the pool is whole before the first connection, and cut to half the limit; once the
// connections take the rest, accepts are retried with the growing delay, and serving resumes
// when they close, holding no descriptor more than before. The pool's loops hold two
// descriptors each: epoll and eventfd.
//
// Under UndefinedBehaviorSanitizer, the runtime's own check of a vtable's memory opens a pipe,
// which fails while descriptors are exhausted and turns into a false "-fsanitize=vptr" report;
// that build therefore runs this service built without the vptr check.
TEST(Hostile, OutOfFileDescriptorsBacksOffAndRecovers) {
  const struct {
    unsigned cores;
    unsigned long open_files;
  } cases[] = {
      {16, 32},  // at one loop per core, the pool would want more than the limit
      {2, 16},
  };
  for (const auto& c : cases) {
    const unsigned cores = usableCores(c.cores);
    const unsigned loops = std::min<unsigned>(cores, unsigned(c.open_files / 2 / 2));
    SCOPED_TRACE(testing::Message() << cores << " cores, " << c.open_files << " files");
    const auto service = startOnCores(
        cores, {.open_files = c.open_files, .standard_error = -1, .binary = kFileLimitBinary});
    const std::size_t idle = 3 + 1 + 2 * loops;  // standard ones, listener, pool
    EXPECT_EQ(waitForDescriptors(*service, idle), idle) << service->descriptorTargets();
    std::vector<std::unique_ptr<Client>> held;
    while (held.size() < 200 && connectsAndAnswers(300ms)) {
      held.push_back(std::make_unique<Client>());
    }
    ASSERT_LT(held.size(), 200u) << "accept never failed";
    std::this_thread::sleep_for(2500ms);  // 5 ms, 10 ms, ... 640 ms, then 1 s
    held.clear();
    EXPECT_TRUE(connectsAndAnswers(3s));
    EXPECT_EQ(waitForDescriptors(*service, idle), idle) << service->descriptorTargets();

    const std::string accept_error =
        "http: Accept error: accept tcp [::]:9999: accept4: too many open files; retrying in ";
    Lines expected_others = {"INFO Starting server at http://localhost:9999"};
    if (loops < cores) {
      expected_others.push_back(poolCutLine(loops, cores, c.open_files));
    }
    std::vector<std::string> delays;
    Lines others;
    for (const std::string& line : service->logLines()) {
      if (line.starts_with(accept_error)) {
        delays.push_back(line.substr(accept_error.size()));
      } else {
        others.push_back(line);
      }
    }
    EXPECT_EQ(others, expected_others);
    expectRetryRuns(delays);
  }
}

// Out of descriptors, the service frees those that connections hold while serving nobody:
// here every descriptor is held by a client that was refused before its body was read and
// lingers, sending a byte now and then. A new client is served within the first retries, and
// the accept failure is logged as any other.
TEST(Hostile, LingeringConnectionsGiveWayWhenDescriptorsRunOut) {
  constexpr unsigned long kOpenFiles = 32;
  const auto service =
      startOnCores(1, {.open_files = kOpenFiles, .standard_error = -1, .binary = kFileLimitBinary});
  const std::size_t idle = 3 + 1 + 2;  // standard ones, listener, one loop
  ASSERT_EQ(waitForDescriptors(*service, idle), idle) << service->descriptorTargets();
  const std::string over_the_bound =
      "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n{\"version\"";
  std::vector<std::unique_ptr<Client>> lingering;
  while (lingering.size() < kOpenFiles - idle) {
    auto client = std::make_unique<Client>();
    client->send(over_the_bound);
    ASSERT_EQ(client->readReply().status, 413) << lingering.size() << " lingering";
    lingering.push_back(std::move(client));
  }
  ASSERT_EQ(waitForDescriptors(*service, kOpenFiles), kOpenFiles);
  for (const auto& client : lingering) client->send(":");  // each still read and dropped
  EXPECT_TRUE(connectsAndAnswers(1s)) << "a new client was not served";
  bool logged = false;
  for (const std::string& line : service->logLines()) {
    logged = logged || line.starts_with(
                           "http: Accept error: accept tcp [::]:9999: accept4: too "
                           "many open files; retrying in 5ms");
  }
  EXPECT_TRUE(logged) << service->log();
}

// An accept at the open-file limit fails even when no connection waits, for the system looks
// for a descriptor first: the service takes that for the end of the queue, and says nothing.
// At these limits one descriptor is left for a connection beside the loops.
TEST(Hostile, TheLastFreeDescriptorTakenLogsNoAcceptError) {
  const struct {
    unsigned cores;
    unsigned long open_files;
  } kCases[] = {{1, 7}, {2, 9}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.open_files);
    const unsigned cores = usableCores(c.cores);
    // Started without the harness's probe of a connection, so that the first client is the
    // only connection there is, as each is until the service has closed it.
    const auto service = startOnCores(cores, {.wait_until_serving = false,
                                              .open_files = c.open_files,
                                              .standard_error = -1,
                                              .binary = kFileLimitBinary});
    const unsigned loops = std::min<unsigned>(cores, unsigned(c.open_files / 2 / 2));
    const std::size_t idle = 3 + 1 + 2 * loops;  // standard ones, listener, pool
    ASSERT_EQ(waitForDescriptors(*service, idle), idle);
    for (int n = 0; n < 3; ++n) {
      {
        // Until the listener is open, a connection is refused, and none waits in its queue.
        std::unique_ptr<Client> client;
        for (auto give_up = std::chrono::steady_clock::now() + 5s; !client;) {
          try {
            client = std::make_unique<Client>();
          } catch (const std::exception&) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the service never listened";
            std::this_thread::sleep_for(5ms);
          }
        }
        client->send(kReport);
        EXPECT_EQ(client->readReply().status, 200);
      }
      // The next client comes once the service has closed this one's descriptor.
      EXPECT_EQ(waitForDescriptors(*service, idle), idle);
    }
    for (const std::string& line : service->logLines()) {
      EXPECT_FALSE(line.starts_with("http: Accept error")) << line;
    }
  }
}

// Where the limit leaves no room for one event loop, for the listener beside it, or for a
// single connection beside both, start-up fails as for a port in use: logged, and exit status
// 0. At 5 files the event loop takes the two beside the standard ones, and the listener is what
// fails.
TEST(Hostile, OpenFileLimitTooLowToServeEndsStartUp) {
  const unsigned cores = usableCores(2);
  const std::string no_socket =
      "ERROR Error starting server error=\"listen tcp :9999: socket: too many open files\"";
  const std::string no_connection =
      "ERROR Error starting server error=\"listen tcp :9999: no descriptor left for a "
      "connection: too many open files\"";
  const struct {
    unsigned long open_files;
    std::string failure;
  } cases[] = {
      {4, "ERROR Error starting server error=\"event loop: too many open files\""},
      {5, no_socket},
      {6, no_connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_files);
    Lines lines;
    if (c.open_files > 4 && cores > 1) lines.push_back(poolCutLine(1, cores, c.open_files));
    lines.push_back(c.failure);
    const auto service = startOnCores(cores, {.wait_until_serving = false,
                                              .open_files = c.open_files,
                                              .standard_error = -1,
                                              .binary = kFileLimitBinary});
    const std::optional<int> status = service->waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    Lines expected = {"INFO Starting server at http://localhost:9999"};
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(service->logLines(), expected);
  }
}

TEST(Hostile, StandardErrorClosedOrGoneDoesNotStopServing) {
  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);  // nobody will ever read it
  for (const int standard_error : {-2, gone[1]}) {
    SCOPED_TRACE(standard_error);
    Service service({.content = "1.0\n"}, {.open_files = {}, .standard_error = standard_error});
    for (int i = 0; i < 3; ++i) {
      Client client;
      client.send(kReport);
      EXPECT_EQ(client.readReply().body, kEqualBody);
    }
    EXPECT_TRUE(service.running());
  }
  ::close(gone[1]);
}

TEST(Hostile, SlowLogReaderDropsNoLine) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::fcntl(pipe_ends[0], F_SETPIPE_SZ, 4096);
  Service service({.content = "1.0\n"}, {.open_files = {}, .standard_error = pipe_ends[1]});
  ::close(pipe_ends[1]);
  constexpr int kReports = 300;
  std::thread reporter([] {
    Client client;
    for (int i = 0; i < kReports; ++i) {
      client.send(
          request("POST", "/v1", "", R"({"version":"1.0","model":")" + std::to_string(i) + "\"}"));
      client.readReply();
    }
  });
  std::string log;
  char chunk[512];
  for (ssize_t n; std::count(log.begin(), log.end(), '\n') < kReports + 1 &&
                  (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
    log.append(chunk, std::size_t(n));
    std::this_thread::sleep_for(1ms);
  }
  reporter.join();
  ::close(pipe_ends[0]);
  for (int i = 0; i < kReports; ++i) {
    EXPECT_NE(log.find(" version=1.0 model=" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

TEST(Hostile, ResetsAndStalledReadersLeaveOthersServed) {
  Service service({.content = "1.0\n"});
  {
    Client mid_header;
    mid_header.send("POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Le");
    mid_header.reset();
  }
  {
    // Pipelines without ever reading: the service stops reading it once its replies back up.
    Client stalled;
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += kReport;
    std::atomic<bool> stop = false;
    std::thread flooder([&] {
      while (!stop) {
        stalled.sendSome(batch);
        std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(connectsAndAnswers(1s));
    stop = true;
    flooder.join();
    stalled.reset();
  }
  {
    Client mid_reply;
    for (int i = 0; i < 200; ++i) mid_reply.send(kReport);
    mid_reply.reset();
  }
  EXPECT_TRUE(connectsAndAnswers(1s));
  EXPECT_TRUE(service.running());
}

TEST(Hostile, ManyIdleAndTricklingConnectionsCostLittleAndBlockNobody) {
  Service service({.content = "1.0\n"});
  const long before = service.residentKiB();
  constexpr int kIdle = 10000;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>());
    idle.back()->send(kReport);
  }
  for (auto& client : idle) ASSERT_EQ(client->readReply().body, kEqualBody);
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < 100; ++i) trickling.push_back(std::make_unique<Client>());
  const std::string header = request("OPTIONS", "/v1");
  for (std::size_t byte = 0; byte < 3; ++byte) {
    for (auto& client : trickling) client->send(header.substr(byte, 1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(connectsAndAnswers(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    std::this_thread::sleep_for(1s);
  }
  const long per_connection = (service.residentKiB() - before) * 1024 / kIdle;
  RecordProperty("bytes_per_idle_connection", std::to_string(per_connection));
  // A sanitizer's shadow memory would swamp the figure.
  if (!kSanitized) {
    EXPECT_LT(per_connection, 2 * 1024) << "bytes of resident memory per idle connection";
  }
}

TEST(Hostile, ThousandConcurrentClientsEachGetTheirOwnRecord) {
  Service service({.content = "1.0\n"});
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>());
  std::atomic<int> correct = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kClients; i += 20) {
        const std::string version = i % 2 ? "1.0" : "0." + std::to_string(i);
        clients[std::size_t(i)]->send(request(
            "POST", "/v1", "",
            R"({"version":")" + version + R"(","model":"client )" + std::to_string(i) + "\"}"));
        const HttpReply reply = clients[std::size_t(i)]->readReply();
        const bool outdated =
            reply.body.find("Your version: " + version + ",") != std::string::npos;
        if (reply.status == 200 && (i % 2 ? reply.body == kEqualBody : outdated)) ++correct;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(correct, kClients);
  ASSERT_TRUE(service.waitForLogLines(kClients + 1));
  std::multiset<std::string> models;
  for (const std::string& line : service.logLines()) {
    const auto at = line.find(" model=\"client ");
    if (line.starts_with("INFO Client iphash=") && at != std::string::npos) {
      models.insert(line.substr(at));
    }
  }
  EXPECT_EQ(models.size(), std::size_t(kClients));
  EXPECT_EQ(std::set<std::string>(models.begin(), models.end()).size(), std::size_t(kClients));
}

}  // namespace
}  // namespace telemetry::e2e
