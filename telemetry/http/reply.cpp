#include "telemetry/http/reply.hpp"

#include <cassert>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace telemetry::http {

// Names are compared byte for byte: the same name in another case adds a second field rather than
// replacing the first.
void Reply::set(std::string_view name, std::string_view value) {
  if (status_ != 0) return;
  for (Field& f : mutableFields()) {
    if (f.name == name) {
      f.value = value;
      return;
    }
  }
  assert(field_count_ < kMaxFields && "a reply never carries more fields than this");
  fields_[field_count_++] = {name, value};
}

std::string_view Reply::own(std::string text) {
  owned_.push_front(std::move(text));
  return owned_.front();
}

void Reply::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Reply::write(std::string_view bytes) { bodyToAppendTo().append(bytes); }

// Asking for the body settles the status at 200 if none was given, even when nothing is then
// appended.
std::string& Reply::bodyToAppendTo() {
  writeHeader(200);
  return body_;
}

std::string_view Reply::field(std::string_view name) const {
  for (const Field& f : fields()) {
    if (f.name == name) return f.value;
  }
  return {};
}

std::span<Reply::Field> Reply::mutableFields() { return {fields_.data(), field_count_}; }

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return {};
  }
}

void writeRefusal(Reply& reply, int status) {
  reply.set("Content-Type", "text/plain; charset=utf-8");
  reply.writeHeader(status);
  std::string text = std::to_string(status);
  text.append(" ").append(reasonPhrase(status));
  reply.write(reply.own(std::move(text)));
  reply.closeConnection();
}

void writeShed(Reply& reply) {
  reply.set("Retry-After", "1");
  reply.writeHeader(503);
  reply.closeConnection();
}

namespace {

void appendNumber(std::string& out, std::size_t n) {
  // Room for the 20 digits of the largest 64-bit size, so the conversion cannot run out of space.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Takes 0 to 99: 7 becomes "07".
void appendTwoDigits(char* at, int n) {
  at[0] = char('0' + n / 10);
  at[1] = char('0' + n % 10);
}

}  // namespace

void appendHttpDate(std::string& out, std::time_t now) {
  // Replies on one thread within one second share the text: formatted once per second.
  thread_local std::time_t cached_second = std::numeric_limits<std::time_t>::min();
  // Exactly the length of "Thu, 01 Jan 1970 00:00:00 GMT", with no terminating null.
  thread_local char cached[29];
  if (now != cached_second) {
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&now, &t);
    char* p = cached;
    kDays[t.tm_wday].copy(p, 3);
    p[3] = ',';
    p[4] = ' ';
    appendTwoDigits(p + 5, t.tm_mday);
    p[7] = ' ';
    kMonths[t.tm_mon].copy(p + 8, 3);
    p[11] = ' ';
    const int year = t.tm_year + 1900;
    // The year goes in as two pairs: 2024 gives 20, then 24.
    appendTwoDigits(p + 12, year / 100 % 100);
    appendTwoDigits(p + 14, year % 100);
    p[16] = ' ';
    appendTwoDigits(p + 17, t.tm_hour);
    p[19] = ':';
    appendTwoDigits(p + 20, t.tm_min);
    p[22] = ':';
    appendTwoDigits(p + 23, t.tm_sec);
    std::string_view(" GMT").copy(p + 25, 4);
    cached_second = now;
  }
  out.append(cached, sizeof cached);
}

void appendWire(std::string& out, const Reply& reply, const Framing& framing, std::time_t now) {
  const int status = reply.status() == 0 ? 200 : reply.status();
  out += "HTTP/1.1 ";
  appendNumber(out, std::size_t(status));
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  for (const Reply::Field& f : reply.fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "Date: ";
  appendHttpDate(out, now);
  out += "\r\n";
  // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so only a
  // departure from the version's default is announced.
  if (framing.version >= 11 && !framing.keep_alive) out += "Connection: close\r\n";
  if (framing.version < 11 && framing.keep_alive) out += "Connection: keep-alive\r\n";
  const std::string_view body = reply.body();
  // A HEAD reply with no body leaves the length out, since 0 could contradict what GET would send;
  // other replies state even 0, so that the client knows where the message ends.
  if (!body.empty() || !framing.head) {
    out += "Content-Length: ";
    appendNumber(out, body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (!framing.head) out += body;
}

}  // namespace telemetry::http
