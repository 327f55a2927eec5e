#include "telemetry/http/router.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <string>
#include <utility>

#include "telemetry/http/clean_path.hpp"

namespace telemetry::http {
namespace {

namespace urls = boost::urls;

// The path and query of a request-target, as sent (percent-encoded).
struct Target {
  bool valid = false;
  std::string_view path;
  std::string_view query;  // empty when absent or empty
};

Target parseTarget(std::string_view method, std::string_view target) {
  if (method == "CONNECT" && !target.starts_with('/')) {
    // Authority-form: a host and port, no path.
    return {urls::parse_authority(target).has_value(), {}, {}};
  }
  auto url =
      target.starts_with('/') ? urls::parse_origin_form(target) : urls::parse_absolute_uri(target);
  if (!url) return {};
  return {true, url->encoded_path(), url->encoded_query()};
}

// The redirect's body is short and fixed, whatever the target: clients follow "Location", and
// a body that copied the target would make the reply a multiple of the request.
void redirect(Reply& w, const Request& r, std::string location) {
  const bool get = r.method() == "GET";
  if (get || r.method() == "HEAD") w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("Location", w.own(std::move(location)));
  w.writeHeader(301);
  if (get) w.write("301 Moved Permanently\n");
}

void notFound(Reply& w) {
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  routes_.push_back({pattern.substr(1), handler});
}

Handler Router::find(std::string_view path) const {
  if (!path.starts_with('/')) return nullptr;
  const std::string_view segment = path.substr(1);
  if (segment.find('/') != std::string_view::npos) return nullptr;
  const auto encoded = urls::make_pct_string_view(segment);
  if (!encoded) return nullptr;
  const urls::decode_view decoded = **encoded;
  for (const Route& route : routes_) {
    if (decoded == route.segment) return route.handler;
  }
  return nullptr;
}

void Router::serve(Reply& w, Request& r) const {
  if (r.target() == "*") {
    if (r.method() == "OPTIONS") {
      w.writeHeader(200);
    } else {
      w.writeHeader(400);
      w.closeConnection();
    }
    return;
  }
  const Target target = parseTarget(r.method(), r.target());
  if (!target.valid) return writeRefusal(w, 400);
  if (r.method() != "CONNECT") {
    std::string clean = cleanPath(target.path);
    if (clean != target.path) {
      if (!target.query.empty()) clean.append("?").append(target.query);
      return redirect(w, r, std::move(clean));
    }
  }
  if (const Handler handler = find(target.path)) return handler(w, r);
  notFound(w);
}

Router& defaultRouter() {
  static Router router;
  return router;
}

}  // namespace telemetry::http
