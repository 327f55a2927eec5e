#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace telemetry {
class Logger;
}  // namespace telemetry

namespace telemetry::http {

class Reply;
class Request;

// How a request body ended.
struct BodyEnd {
  std::string_view error = {};  // the failure that ended the read early; empty when whole
  bool too_large = false;       // the body passed the service's bound
  bool shed = false;            // the service gave it up for want of memory
};

// Takes a request body as it arrives: each piece in order, then how it ended, at which point
// it finishes the reply. A connection makes one when a handler first asks for a body and keeps
// it for the requests after, so reading a body allocates nothing new.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // A new body begins.
  virtual void start() = 0;
  virtual void take(std::string_view piece) = 0;
  virtual void finish(Reply& w, Request& r, const BodyEnd& end) = 0;
  // The memory that it holds, so that a reader grown large is not kept.
  virtual std::size_t heldBytes() const = 0;
};

using MakeBodyReader = std::unique_ptr<BodyReader> (*)();

// A request as a handler sees it: the parsed request line, the connection's peer, and the log
// of the service that serves it.
class Request {
 public:
  Request(std::string_view method, std::string_view target, std::string_view peer, Logger& log)
      : method_(method), target_(target), peer_(peer), log_(&log) {}

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // The peer address text of the connection that carried the request.
  std::string_view peer() const { return peer_; }
  // Where the handlers write their records.
  Logger& log() const { return *log_; }

  // Asks for the body: once the handler has returned, the connection reads the body (sending
  // "100 Continue" first when the client waits for it) into a reader that `make` makes, which
  // finishes the reply. A handler that does not ask leaves the body unread.
  void readBody(MakeBodyReader make) { make_body_reader_ = make; }
  MakeBodyReader bodyReaderMaker() const { return make_body_reader_; }

 private:
  std::string_view method_;
  std::string_view target_;
  std::string_view peer_;
  Logger* log_;
  MakeBodyReader make_body_reader_ = nullptr;
};

}  // namespace telemetry::http
