/*
 * Holds the Host rules to two tables, one for the form of a single value and one for a whole
 * request. The first runs hostForm over authorities, IP literals and malformed text, with repeats
 * and interleavings, because a thread remembers a host between calls. The second hands hostIsSound
 * the number of Host fields with their form, the HTTP version and the request target. Its forms
 * are written by hand, so a wrong form from hostForm for a Host value does not spread into that
 * table.
 */
#include "telemetry/http/host_check.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace telemetry::http {
namespace {

TEST(HostCheck, TakesEveryHostFormAndNothingElse) {
  // The value is a string_view so that a row can hold a NUL byte, which needs an explicit length
  // of 12 to keep the byte after the eleven letters of "example.com".
  const struct {
    std::string_view value;
    HostForm form;
  } kCases[] = {
      {"example.com", HostForm::kAuthority},
      {"EXAMPLE.Com", HostForm::kAuthority},
      {"localhost:9999", HostForm::kAuthority},
      {"example.com:", HostForm::kAuthority},  // an empty port, as the URI syntax allows
      {"example.com:0080", HostForm::kAuthority},
      {"ex%41mple.com", HostForm::kAuthority},
      {"a-b_c~d.example", HostForm::kAuthority},
      {"127.0.0.1", HostForm::kAuthority},
      {"192.0.2.10:51324", HostForm::kAuthority},
      {"[::1]", HostForm::kAuthority},
      {"[::1]:9999", HostForm::kAuthority},
      {"[2001:DB8::5]", HostForm::kAuthority},
      {"[::ffff:192.0.2.1]:80", HostForm::kAuthority},
      {"[fe80::1%25eth0]", HostForm::kAuthority},
      {"[fe80::1%25eth0]:80", HostForm::kAuthority},
      {"[FE80::1%25en%31]", HostForm::kAuthority},
      {"[v1.fe80::a+en1]", HostForm::kAuthority},
      {"", HostForm::kEmpty},
      {"user@example.com", HostForm::kInvalid},
      {"user:pass@example.com:80", HostForm::kInvalid},
      {"@example.com", HostForm::kInvalid},
      {"example.com/path", HostForm::kInvalid},
      {"example.com?q", HostForm::kInvalid},
      {"example.com#f", HostForm::kInvalid},
      {"a.example, b.example", HostForm::kInvalid},
      {"a b", HostForm::kInvalid},
      {"example.com:8a", HostForm::kInvalid},
      {"example.com:-1", HostForm::kInvalid},
      {"example.com:80:80", HostForm::kInvalid},
      {":80", HostForm::kInvalid},  // a port without a host
      {":", HostForm::kInvalid},
      {"ex%zzample.com", HostForm::kInvalid},
      {"%", HostForm::kInvalid},
      {"http://example.com", HostForm::kInvalid},
      {"[::1", HostForm::kInvalid},
      {"::1", HostForm::kInvalid},
      {"[::1]x", HostForm::kInvalid},
      {"[::g]", HostForm::kInvalid},
      {"[1.2.3.4]", HostForm::kInvalid},
      {"[fe80::1%eth0]", HostForm::kInvalid},  // the zone's "%" must be encoded
      {"[fe80::1%25]", HostForm::kInvalid},    // an empty zone
      {"[fe80::1%25eth/0]", HostForm::kInvalid},
      {"[fe80::1%25eth0]:8a", HostForm::kInvalid},
      {"[fe80::1%25eth0", HostForm::kInvalid},
      {"[v1.x%25eth0]", HostForm::kInvalid},  // a zone belongs to an IPv6 address alone
      {"example.com%25eth0]", HostForm::kInvalid},
      {"example.com\t", HostForm::kInvalid},
      {std::string_view("example.com\0", 12), HostForm::kInvalid},
      {"ex\xc3\xa4mple.com", HostForm::kInvalid},
  };
  // Each value judged fresh, again right after itself, and right after every other value, so
  // that the host that a thread remembers never changes a verdict.
  for (const auto& c : kCases) {
    // Printed through PrintToString because some values hold a NUL, a tab or bytes outside ASCII,
    // which would garble the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(hostForm(c.value), c.form);
    // The same call again, now with this very value as the last one judged.
    EXPECT_EQ(hostForm(c.value), c.form);
    for (const auto& before : kCases) {
      // The result is dropped: the call only makes before.value the last host judged, so that the
      // next check shows a verdict carried over from it.
      hostForm(before.value);
      EXPECT_EQ(hostForm(c.value), c.form)
          << "after " << testing::PrintToString(std::string(before.value));
    }
  }
}

TEST(HostCheck, WantsOneSoundHostAndAnEmptyOneOnlyWhereTheTargetNamesItsOwn) {
  const struct {
    // The count and the form go together: with a count of 0 the form is kEmpty, so only the count
    // tells a missing field from an empty one.
    HostFields host;
    int version;
    std::string_view target;
    bool sound;
  } kCases[] = {
      {{1, HostForm::kAuthority}, 11, "/v1", true},
      {{1, HostForm::kAuthority}, 10, "/v1", true},
      {{1, HostForm::kAuthority}, 11, "*", true},
      {{0, HostForm::kEmpty}, 11, "/v1", false},
      {{0, HostForm::kEmpty}, 10, "/v1", true},
      {{2, HostForm::kAuthority}, 11, "/v1", false},
      {{2, HostForm::kAuthority}, 10, "/v1", false},
      {{1, HostForm::kInvalid}, 11, "/v1", false},
      {{1, HostForm::kInvalid}, 10, "/v1", false},
      {{1, HostForm::kInvalid}, 11, "http://example.com/v1", false},
      {{1, HostForm::kEmpty}, 11, "/v1", false},
      {{1, HostForm::kEmpty}, 11, "*", false},
      {{1, HostForm::kEmpty}, 11, "example.com:443", false},  // authority-form
      {{1, HostForm::kEmpty}, 11, "http://example.com/v1", true},
      {{1, HostForm::kEmpty}, 11, "http:/v1", false},
      {{1, HostForm::kEmpty}, 10, "/v1", true},
      // The authority of an absolute-form target is judged as a Host value is.
      {{1, HostForm::kAuthority}, 11, "http://u:p@t/v1", false},
      {{1, HostForm::kAuthority}, 11, "http:///v1", false},
      {{1, HostForm::kEmpty}, 11, "http://u@t/v1", false},
      {{0, HostForm::kEmpty}, 10, "http:///v1", false},
      {{1, HostForm::kAuthority}, 11, "http://t:8080/v1", true},
      {{1, HostForm::kAuthority}, 11, "http://[::1]/v1", true},
  };
  for (const auto& c : kCases) {
    // The version is ten times the major number plus the minor, so 11 % 10 prints as HTTP/1.1.
    SCOPED_TRACE(testing::Message() << c.host.count << " Host, form " << int(c.host.form)
                                    << ", HTTP/1." << c.version % 10 << ", " << c.target);
    EXPECT_EQ(hostIsSound(c.host, c.version, c.target), c.sound);
  }
}

}  // namespace
}  // namespace telemetry::http
