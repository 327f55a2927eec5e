#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <forward_list>
#include <span>
#include <string>
#include <string_view>

namespace telemetry::http {

// A reply as handlers build it: header fields, then the status once, then body bytes. It is
// put on the wire after the handler has finished.
class Reply {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // `body` is the connection's buffer for the reply body, reused across requests.
  explicit Reply(std::string& body) : body_(body) { body_.clear(); }

  // Sets a field, replacing its value. `name` is taken as given, so it must already be in
  // canonical form, as every name the service sets is. The value must stay valid until the
  // reply is sent: a literal, or a text that own() holds. Ignored once the status is written:
  // the fields present then are the ones sent.
  void set(std::string_view name, std::string_view value);
  // Holds `text` for as long as the reply, for a field value built per request.
  std::string_view own(std::string text);
  // Writes the status; only the first call counts.
  void writeHeader(int status);
  // Appends body bytes, writing status 200 first when no status has been written.
  void write(std::string_view bytes);
  // The body, for a writer that appends to it in place: as write() does, with no copy between.
  std::string& bodyToAppendTo();
  // Asks that the connection end once this reply is sent; the connection decides, and frames
  // the reply to say so.
  void closeConnection() { close_ = true; }

  int status() const { return status_; }  // 0 until written
  std::span<const Field> fields() const { return {fields_.data(), field_count_}; }
  std::string_view field(std::string_view name) const;  // empty when absent
  std::string_view body() const { return body_; }
  bool closesConnection() const { return close_; }

 private:
  std::span<Field> mutableFields();

  static constexpr std::size_t kMaxFields = 8;
  std::array<Field, kMaxFields> fields_{};
  std::size_t field_count_ = 0;
  int status_ = 0;
  bool close_ = false;
  std::string& body_;
  std::forward_list<std::string> owned_;
};

// How a reply goes on the wire for the request that it answers.
struct Framing {
  int version = 11;        // the request's HTTP version, 10 or 11
  bool head = false;       // a reply to HEAD: the header only
  bool keep_alive = true;  // the connection stays open after this reply
};

// The reason phrase of each final status that the service sends: 200, 301, 400, 404, 405,
// 413, 417, 431 and 503. Empty for any other code; "100 Continue" is written whole by the
// connection.
std::string_view reasonPhrase(int status);

// Refuses a request: `status` with a plain-text body of the status and its reason phrase, and
// the connection ends after it.
void writeRefusal(Reply& reply, int status);

// Asks the client to come back later: 503 with "Retry-After" and no body, and the connection
// ends after it. For a request that the service sheds for want of memory.
void writeShed(Reply& reply);

// Appends the reply as HTTP/1.1 bytes: status line, its fields in the order set, "Date",
// "Connection: close" when an HTTP/1.1 connection ends after it or "Connection: keep-alive"
// when an HTTP/1.0 one stays open (as the framing says), "Content-Length"
// (the body's length, and "0" for a reply without a body, except to HEAD), the blank line, and the
// body unless to HEAD.
void appendWire(std::string& out, const Reply& reply, const Framing& framing, std::time_t now);

// Appends an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for `now`.
void appendHttpDate(std::string& out, std::time_t now);

}  // namespace telemetry::http
