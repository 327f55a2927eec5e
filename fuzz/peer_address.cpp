// Peer address texts over arbitrary socket addresses: the text reads back as the same address
// and port; IPv4-mapped peers are written as IPv4, other IPv6 peers in the one compressed form
// in brackets, with their zone; other families and short lengths give the empty text.
//
// Input: byte 0 picks the family (and, from 0xF0 up, a length cut short); the bytes after it
// fill the address structure.

#include "telemetry/http/peer_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"

namespace telemetry {
namespace {

using fuzz::require;

// Splits "HOST:PORT" at its last colon and checks that the port is written in decimal without
// leading zeros; returns HOST.
std::string_view hostBeforePort(std::string_view text, in_port_t network_order_port) {
  const std::size_t colon = text.rfind(':');
  require(colon != std::string_view::npos, "an address text ends with a port");
  require(text.substr(colon + 1) == std::to_string(ntohs(network_order_port)),
          "the port is written in decimal without leading zeros");
  return text.substr(0, colon);
}

bool isIpv4Mapped(const in6_addr& address) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

void checkIpv4Host(std::string_view host, const void* expected) {
  in_addr parsed{};
  require(inet_pton(AF_INET, std::string(host).c_str(), &parsed) == 1,
          "an IPv4 address is written in dotted decimal");
  require(std::memcmp(&parsed, expected, sizeof parsed) == 0,
          "an IPv4 address reads back as itself");
}

void checkIpv4(const sockaddr_in& peer, std::string_view text) {
  checkIpv4Host(hostBeforePort(text, peer.sin_port), &peer.sin_addr);
}

// The zone as written: the interface's name, or its index when it has none.
std::string zoneText(std::uint32_t scope_id) {
  char name[IF_NAMESIZE];
  if (if_indextoname(scope_id, name) != nullptr) return name;
  return std::to_string(scope_id);
}

void checkIpv6(const sockaddr_in6& peer, std::string_view text) {
  const std::string_view host = hostBeforePort(text, peer.sin6_port);
  if (isIpv4Mapped(peer.sin6_addr)) {
    checkIpv4Host(host, peer.sin6_addr.s6_addr + 12);
    return;
  }
  require(host.size() > 2 && host.front() == '[' && host.back() == ']',
          "an IPv6 address is written in brackets");
  std::string_view address = host.substr(1, host.size() - 2);
  const std::size_t percent = address.find('%');
  if (peer.sin6_scope_id == 0) {
    require(percent == std::string_view::npos, "an address without a zone is written without");
  } else {
    require(percent != std::string_view::npos &&
                address.substr(percent + 1) == zoneText(peer.sin6_scope_id),
            "a zone is written after the address");
    address = address.substr(0, percent);
  }
  require(address.find_first_not_of("0123456789abcdef:") == std::string_view::npos,
          "an IPv6 address is written in lower-case groups, never with a dotted tail");
  in6_addr parsed{};
  require(inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1 &&
              std::memcmp(&parsed, &peer.sin6_addr, sizeof parsed) == 0,
          "an IPv6 address reads back as itself");
  // The C library writes the same compressed form, but for the addresses that it writes with
  // a dotted tail.
  char library_text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &peer.sin6_addr, library_text, sizeof library_text);
  if (std::string_view(library_text).find('.') == std::string_view::npos) {
    require(address == library_text, "an IPv6 address is written in its compressed form");
  }
}

// Fills `address` from `bytes`, zero beyond them, with the family forced.
template <typename Address>
Address addressFrom(std::string_view bytes, sa_family_t family) {
  Address address{};
  std::memcpy(&address, bytes.data(), std::min(bytes.size(), sizeof address));
  std::memcpy(reinterpret_cast<char*>(&address) + offsetof(sockaddr, sa_family), &family,
              sizeof family);
  return address;
}

// The text of `address`, given whole or, when `cut` holds a value, with only that many bytes.
template <typename Address>
std::string textOf(const Address& address, std::optional<socklen_t> cut) {
  return http::peerAddressText(reinterpret_cast<const sockaddr*>(&address),
                               cut.value_or(sizeof address));
}

// Checks the text of an address of `family` made from `bytes`: empty when its length is cut
// short, else as `check` expects it.
template <typename Address, typename Check>
void checkFamily(std::string_view bytes, sa_family_t family, std::optional<socklen_t> cut,
                 Check check) {
  const auto peer = addressFrom<Address>(bytes, family);
  const std::string text = textOf(peer, cut);
  if (cut) {
    fuzz::require(text.empty(), "a length cut short gives the empty text");
  } else {
    check(peer, text);
  }
}

}  // namespace
}  // namespace telemetry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry;
  using fuzz::require;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // One input in sixteen passes fewer bytes than any address of the two families takes.
  std::optional<socklen_t> cut;
  if (choice >= 0xF0) cut = choice & 0x0F;
  switch (choice % 3) {
    case 0:
      checkFamily<sockaddr_in>(bytes, AF_INET, cut, checkIpv4);
      break;
    case 1:
      checkFamily<sockaddr_in6>(bytes, AF_INET6, cut, checkIpv6);
      break;
    default: {
      sa_family_t family = AF_UNSPEC;
      std::memcpy(&family, bytes.data(), std::min(bytes.size(), sizeof family));
      if (family == AF_INET || family == AF_INET6) family = AF_UNIX;
      const auto peer = addressFrom<sockaddr_storage>(bytes, family);
      require(textOf(peer, cut).empty(), "an address of another family gives the empty text");
      break;
    }
  }
  return 0;
}
