#pragma once

#include <string_view>
#include <vector>

#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"

namespace telemetry::http {

using Handler = void (*)(Reply& w, Request& r);

// A route table: one-segment literal paths, every method and every host. Filled before the
// listener opens and only read afterwards, so it needs no lock.
class Router {
 public:
  // Registers `handler` for `pattern`, a path of one literal segment such as "/v1".
  void handle(std::string_view pattern, Handler handler);

  // Answers the request by itself ("*" targets, the clean-path redirect, the not-found reply,
  // a target that is not a valid request-target) or hands it to the handler of its route.
  void serve(Reply& w, Request& r) const;

 private:
  struct Route {
    std::string_view segment;
    Handler handler;
  };
  Handler find(std::string_view path) const;

  std::vector<Route> routes_;
};

// The process-wide route table.
Router& defaultRouter();

}  // namespace telemetry::http
