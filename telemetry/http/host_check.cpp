#include "telemetry/http/host_check.hpp"

#include <boost/url/grammar/not_empty_rule.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <string>

namespace telemetry::http {
namespace {

namespace urls = boost::urls;

// The authority grammar takes only digits as a port, and an empty one ("example.com:"), which
// the URI syntax allows; it leaves user information and an empty host for us to refuse.
HostForm formOf(const urls::result<urls::authority_view>& authority) {
  if (!authority || authority->has_userinfo() || authority->encoded_host().empty()) {
    return HostForm::kInvalid;
  }
  return HostForm::kAuthority;
}

// An IPv6 address with a zone, "[fe80::1%25eth0]" and a port or not, which the authority
// grammar does not know: the zone must be one or more unreserved or percent-encoded
// characters, and the rest, without "%25" and the zone, a bracketed IPv6 address.
HostForm zonedForm(std::string_view value) {
  constexpr std::string_view kZoneMark = "%25";
  const std::size_t close = value.find(']');
  if (!value.starts_with('[') || close == std::string_view::npos) return HostForm::kInvalid;
  const std::size_t mark = value.substr(0, close).find(kZoneMark);
  if (mark == std::string_view::npos) return HostForm::kInvalid;
  const std::size_t zone_start = mark + kZoneMark.size();
  const std::string_view zone = value.substr(zone_start, close - zone_start);
  namespace grammar = urls::grammar;
  if (!grammar::parse(zone,
                      grammar::not_empty_rule(urls::pct_encoded_rule(urls::unreserved_chars)))) {
    return HostForm::kInvalid;
  }
  std::string unzoned(value.substr(0, mark));
  unzoned.append(value.substr(close));
  const auto authority = urls::parse_authority(unzoned);
  if (authority && authority->host_type() != urls::host_type::ipv6) return HostForm::kInvalid;
  return formOf(authority);
}

}  // namespace

HostForm hostForm(std::string_view value) {
  // Clients send the same Host value request after request, and the grammar costs more than
  // the rest of parsing a request: each thread remembers the last value that was a host.
  constexpr std::size_t kRemembered = 255;
  thread_local std::string last_host;
  if (value.empty()) return HostForm::kEmpty;
  if (value == last_host) return HostForm::kAuthority;
  const auto authority = urls::parse_authority(value);
  const HostForm form = authority ? formOf(authority) : zonedForm(value);
  if (form == HostForm::kAuthority && value.size() <= kRemembered) last_host.assign(value);
  return form;
}

namespace {

// The authority of an absolute-form target stands in for the Host field, and is judged by the
// same rule: no user information, no empty host.
bool targetAuthorityIsSound(std::string_view target) {
  if (target.starts_with('/') || target == "*") return true;
  const auto uri = urls::parse_absolute_uri(target);
  if (!uri || !uri->has_authority()) return true;
  return hostForm(uri->encoded_authority()) == HostForm::kAuthority;
}

}  // namespace

bool hostIsSound(const HostFields& host, int version, std::string_view target) {
  if (host.count > 1 || !targetAuthorityIsSound(target)) return false;
  if (host.count == 0) return version < 11;
  switch (host.form) {
    case HostForm::kAuthority:
      return true;
    case HostForm::kEmpty: {
      if (version < 11) return true;
      const auto uri = urls::parse_absolute_uri(target);
      return uri && uri->has_authority();
    }
    case HostForm::kInvalid:
      return false;
  }
  return false;
}

}  // namespace telemetry::http
