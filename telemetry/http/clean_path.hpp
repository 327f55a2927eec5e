#pragma once

#include <string>
#include <string_view>

namespace telemetry::http {

// The canonical form of a percent-encoded request path: "/" for an empty path and a leading
// "/" added; runs of "/" folded to one; "." segments removed; each ".." removed with the
// nearest earlier segment that is not "..", and dropped at the root; a trailing "/" kept only
// when `path` had one or the result is "/". Escaped slashes and dots are ordinary bytes.
// The result always begins with "/", never holds "//" nor a "." or ".." segment, and cleaning
// it again changes nothing. Cannot fail.
std::string cleanPath(std::string_view path);

}  // namespace telemetry::http
