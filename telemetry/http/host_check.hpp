#pragma once

#include <string_view>

namespace telemetry::http {

// The form of a Host field value.
enum class HostForm {
  kAuthority,  // a host with or without a port: a name, an IPv4 address, a bracketed IPv6
               // address (a zone allowed) or a bracketed future address
  kEmpty,      // no value at all
  kInvalid,    // anything else, such as user information, a path, a list or a lone port
};

// The form of `value`, a Host field value without its surrounding white space. Cannot fail.
HostForm hostForm(std::string_view value);

// A request's Host fields, as the parser meets them.
struct HostFields {
  int count = 0;
  HostForm form = HostForm::kEmpty;  // of the last one
};

// Whether a request's Host fields are sound: at most one, and one on HTTP/1.1; a host, or
// empty on HTTP/1.0 or beside an absolute-form target, whose own authority then stands.
// `target` is the request-target as sent.
bool hostIsSound(const HostFields& host, int version, std::string_view target);

}  // namespace telemetry::http
