#pragma once

#include <sys/socket.h>

#include <string>

namespace telemetry::http {

// The text form of a TCP peer address: "192.0.2.10:51324" for IPv4 and for IPv4-mapped IPv6
// peers; "[2001:db8::5]:51324" for IPv6, in the compressed lower-case form (the first of the
// longest runs of two or more zero groups as "::", never an embedded dotted quad); a zone as
// "[fe80::1%eth0]:51324", by interface name, or by index in decimal when it has no name.
// An address of another family gives the empty text.
std::string peerAddressText(const sockaddr* address, socklen_t length);

}  // namespace telemetry::http
