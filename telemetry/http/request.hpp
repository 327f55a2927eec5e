#pragma once

#include <string_view>

namespace telemetry::http {

class Reply;
class Request;

// What reading a request body gave: the bytes that came, and the failure that ended the read
// early, if any. The bytes stay valid until the handler returns.
struct BodyRead {
  std::string_view bytes = {};
  std::string_view error = {};  // empty when the body was read whole
  bool too_large = false;       // the body passed the service's bound; `bytes` is then empty
};

// Called with the body once it has been read.
using BodyHandler = void (*)(Reply& w, Request& r, const BodyRead& body);

// A request as a handler sees it: the parsed request line and the connection's peer.
class Request {
 public:
  Request(std::string_view method, std::string_view target, std::string_view peer)
      : method_(method), target_(target), peer_(peer) {}

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // The peer address text of the connection that carried the request.
  std::string_view peer() const { return peer_; }

  // Asks for the body: once the handler has returned, the connection reads the body (sending
  // "100 Continue" first when the client waits for it) and then calls `then`, which finishes
  // the reply. A handler that does not ask leaves the body unread.
  void readBody(BodyHandler then) { body_handler_ = then; }
  BodyHandler bodyHandler() const { return body_handler_; }

 private:
  std::string_view method_;
  std::string_view target_;
  std::string_view peer_;
  BodyHandler body_handler_ = nullptr;
};

}  // namespace telemetry::http
