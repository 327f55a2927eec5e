// A whole request stream through one connection of the server, in-process: whatever the
// client sends, the server answers with a sequence of well-formed HTTP/1.1 replies and
// nothing else, and no exception leaves the connection. The same stream sent again in pieces,
// down to single bytes, each read by the server before the next is sent, gets the same
// replies and the same log records: how the bytes arrive changes nothing.
//
// The input is what the client sends before it shuts its sending side; it reads everything
// the server writes until the server closes, at the same time, since the server may write
// more than it has read.

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.hpp"
#include "telemetry/http/connection.hpp"
#include "telemetry/http/router.hpp"
#include "telemetry/json_reader.hpp"
#include "telemetry/log.hpp"
#include "telemetry/process_values.hpp"
#include "telemetry/report.hpp"

namespace telemetry {
namespace {

using fuzz::require;

// The service as start-up leaves it: the latest version "1.0" and the report route.
const http::Router& reportRouter() {
  static const http::Router router = [] {
    version = "1.0";
    http::Router r;
    r.handle("/v1", versionHandler);
    return r;
  }();
  return router;
}

// How the client cuts what it sends: into pieces of random sizes, from single bytes up, drawn
// from a seed; or not at all.
class Pieces {
 public:
  static Pieces whole() { return Pieces(std::nullopt); }
  static Pieces split(std::uint32_t seed) { return Pieces(seed); }

  // The size of the next piece of what remains to send.
  std::size_t next(std::size_t remaining) {
    if (!random_) return remaining;
    static constexpr std::size_t kLargest[] = {1, 2, 7, 64, 1024};
    const std::size_t largest = kLargest[(*random_)() % std::size(kLargest)];
    return std::min(remaining, 1 + (*random_)() % largest);
  }
  bool waits() const { return random_.has_value(); }

 private:
  explicit Pieces(std::optional<std::uint32_t> seed) {
    if (seed) random_.emplace(*seed);
  }
  std::optional<std::minstd_rand> random_;
};

// Whether the server has read everything sent to it so far.
bool allRead(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// The client's side of the connection: sends `input` piece by piece, each once the server has
// read the one before when the pieces are split, then shuts its sending side, and reads until
// the server closes, and then shuts it if it has not yet. A send that fails (the server has
// closed) ends the sending.
std::string exchange(int fd, std::string_view input, Pieces pieces) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string output;
  bool sending = true;
  bool unread = false;  // a piece has been sent that the server has not read yet
  for (;;) {
    if (unread) unread = !allRead(fd);
    if (sending && input.empty() && !unread) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    const bool may_send = sending && !input.empty() && !unread;
    pollfd events{fd, static_cast<short>(POLLIN | (may_send ? POLLOUT : 0)), 0};
    if (::poll(&events, 1, unread ? 0 : -1) < 0) continue;
    if (events.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[16 * 1024];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        // The server has closed: so does the client, which it may still be waiting on.
        ::shutdown(fd, SHUT_WR);
        break;
      }
      if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    }
    if (may_send && (events.revents & POLLOUT)) {
      const ssize_t sent = ::send(fd, input.data(), pieces.next(input.size()), MSG_NOSIGNAL);
      if (sent > 0) {
        input.remove_prefix(static_cast<std::size_t>(sent));
        unread = pieces.waits();
      } else if (errno != EAGAIN && errno != EINTR) {
        sending = false;
      }
    }
  }
  return output;
}

// What the server wrote to the client and to its log.
struct Served {
  std::string replies;
  std::string log;
};

// The server's log goes to a file of its own, so that each run's records can be read back.
class LogCapture {
 public:
  LogCapture() : file_(::memfd_create("log", MFD_CLOEXEC)), logger_(file_) {
    require(file_ >= 0, "a file for the log opens");
  }
  std::string around(const auto& serve) {
    require(::ftruncate(file_, 0) == 0, "the log empties");
    ::lseek(file_, 0, SEEK_SET);
    serve(logger_);
    std::string log(static_cast<std::size_t>(::lseek(file_, 0, SEEK_END)), '\0');
    require(::pread(file_, log.data(), log.size(), 0) == static_cast<ssize_t>(log.size()),
            "the log reads back");
    return log;
  }

 private:
  int file_;
  Logger logger_;
};

Served serve(std::string_view input, Pieces pieces) {
  static LogCapture capture;
  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair opens");
  Served served;
  served.log = capture.around([&](Logger& log) {
    std::thread client(
        [&served, &ends, input, pieces] { served.replies = exchange(ends[1], input, pieces); });
    http::serveOne(ends[0], "192.0.2.10:51324", reportRouter(), log);
    client.join();
  });
  ::close(ends[1]);
  return served;
}

// The log less the time prefix of each line, which depends on the clock.
std::string withoutTimes(std::string_view log) {
  constexpr std::size_t kTimePrefix = std::string_view("2026/12/21 09:38:12 ").size();
  std::string rest;
  while (!log.empty()) {
    const std::size_t end = std::min(log.find('\n'), log.size() - 1) + 1;
    rest.append(log.substr(0, end).substr(std::min(kTimePrefix, end)));
    log.remove_prefix(end);
  }
  return rest;
}

// The replies less the values of their "Date" fields, which depend on the clock.
std::string withoutDates(std::string_view replies) {
  constexpr std::string_view kDate = "\r\nDate: ";
  std::string rest;
  for (std::size_t at = replies.find(kDate); at != std::string_view::npos;
       at = replies.find(kDate)) {
    rest.append(replies.substr(0, at + kDate.size()));
    replies.remove_prefix(at + kDate.size());
    replies.remove_prefix(std::min(replies.find('\r'), replies.size()));
  }
  return rest.append(replies);
}

bool isTokenByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible ASCII, blank and tab: a field value that cannot break the header.
bool isFieldValueByte(char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

bool isDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
         (text.size() == 1 || text.front() != '0');
}

// One reply's status line and header, taken off the front of the output.
struct Head {
  int status = 0;
  std::optional<std::size_t> content_length;
  bool closes = false;  // "Connection: close"
  bool json = false;    // "Content-Type: application/json"
  int dates = 0;
};

// Takes the line up to CR LF off the front of `wire`.
std::string_view takeLine(std::string_view& wire) {
  const std::size_t end = wire.find("\r\n");
  require(end != std::string_view::npos, "every line of a reply header ends with CR LF");
  const std::string_view line = wire.substr(0, end);
  wire.remove_prefix(end + 2);
  return line;
}

void takeStatusLine(std::string_view& wire, Head& head) {
  const std::string_view line = takeLine(wire);
  require(line.size() >= 13 && line.starts_with("HTTP/1.1 ") && line[12] == ' ',
          "a reply begins with HTTP/1.1, a status code and a blank");
  const std::string_view code = line.substr(9, 3);
  require(isDecimal(code), "a status code is three digits");
  head.status = std::stoi(std::string(code));
  const std::string_view reason = line.substr(13);
  require(!reason.empty() &&
              reason.find_first_not_of(" abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                  std::string_view::npos,
          "a reply has a reason phrase, in words");
}

void takeField(std::string_view line, Head& head) {
  const std::size_t colon = line.find(": ");
  require(colon != std::string_view::npos && colon > 0, "a field is a name, a colon and a blank");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 2);
  require(std::all_of(name.begin(), name.end(), isTokenByte), "a field name is a token");
  require(std::all_of(value.begin(), value.end(), isFieldValueByte),
          "a field value holds no control byte");
  if (name == "Content-Length") {
    require(!head.content_length && isDecimal(value) && value.size() < 10,
            "a reply has at most one Content-Length, a decimal number");
    head.content_length = std::stoul(std::string(value));
  } else if (name == "Connection") {
    head.closes = value == "close";
  } else if (name == "Content-Type") {
    head.json = value == "application/json";
  } else if (name == "Date") {
    ++head.dates;
  }
}

Head takeHead(std::string_view& wire) {
  Head head;
  takeStatusLine(wire, head);
  for (std::string_view line = takeLine(wire); !line.empty(); line = takeLine(wire)) {
    takeField(line, head);
  }
  return head;
}

// A reply to HEAD announces the length of the body that it leaves out. No body that the
// service sends begins like a reply, so a reply that can carry a body to HEAD (the not-found
// reply and the refusals) and is followed at once by the next reply or by nothing was one.
bool answeredHead(const Head& head, std::string_view after) {
  return (head.status == 404 || head.status == 400) &&
         (after.empty() || after.starts_with("HTTP/1.1 "));
}

// Takes one whole reply off the front of `wire`.
void takeReply(std::string_view& wire) {
  const Head head = takeHead(wire);
  if (head.status < 200) {
    require(!head.content_length && !wire.empty(),
            "an interim reply has no body and a final reply follows it");
    return;
  }
  require(head.dates == 1, "a final reply carries one Date");
  const std::size_t length = head.content_length.value_or(0);
  if (length > 0 && answeredHead(head, wire)) return;
  require(wire.size() >= length, "a reply's body is as long as its Content-Length says");
  const std::string_view body = wire.substr(0, length);
  wire.remove_prefix(length);
  if (head.json) {
    require(body.ends_with('\n') &&
                readStringMembers(body.substr(0, body.size() - 1), std::span<StringMember>{}),
            "a JSON body is one JSON text and a line feed");
  }
  require(!head.closes || wire.empty(), "nothing follows a reply that closes the connection");
}

void checkReplies(std::string_view wire) {
  while (!wire.empty()) takeReply(wire);
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Served whole = serve(input, Pieces::whole());
  checkReplies(whole.replies);
  const Served split = serve(input, Pieces::split(hash(input)));
  require(withoutDates(split.replies) == withoutDates(whole.replies),
          "the replies do not depend on how the requests arrive");
  require(withoutTimes(split.log) == withoutTimes(whole.log),
          "the log records do not depend on how the requests arrive");
  return 0;
}
