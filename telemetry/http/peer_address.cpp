#include "telemetry/http/peer_address.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace telemetry::http {
namespace {

constexpr std::size_t kIpv6Groups = 8;

// Room for the longest text: "[", 39 address bytes, "%", a zone of at most IF_NAMESIZE - 1
// name bytes or 10 index digits, "]:" and a 5-digit port.
constexpr std::size_t kMaxTextSize = 1 + 39 + 1 + IF_NAMESIZE + 2 + 5;

// A text built in place, so that each address costs one allocation: the final string.
class AddressText {
 public:
  void put(char byte) { bytes_[size_++] = byte; }
  void put(std::string_view text) {
    std::memcpy(bytes_.data() + size_, text.data(), text.size());
    size_ += text.size();
  }
  // Digits without leading zeros; hexadecimal digits in lower case.
  void putNumber(std::uint32_t value, int base = 10) {
    const auto end =
        std::to_chars(bytes_.data() + size_, bytes_.data() + bytes_.size(), value, base);
    size_ = static_cast<std::size_t>(end.ptr - bytes_.data());
  }
  std::string str() const { return std::string(bytes_.data(), size_); }

 private:
  std::array<char, kMaxTextSize> bytes_;
  std::size_t size_ = 0;
};

void putDottedQuad(AddressText& text, const std::uint8_t* quad) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text.put('.');
    text.putNumber(quad[i]);
  }
}

void putPort(AddressText& text, in_port_t network_order_port) {
  text.put(':');
  text.putNumber(ntohs(network_order_port));
}

bool isIpv4Mapped(const std::uint8_t* bytes) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

struct ZeroRun {
  std::size_t start = kIpv6Groups;  // kIpv6Groups when there is none
  std::size_t length = 0;
};

// The first of the longest runs of at least two zero groups: the one written as "::".
ZeroRun longestZeroRun(const std::array<std::uint16_t, kIpv6Groups>& groups) {
  ZeroRun best;
  std::size_t i = 0;
  while (i < kIpv6Groups) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < kIpv6Groups && groups[i] == 0) ++i;
    const std::size_t length = i - start;
    if (length >= 2 && length > best.length) best = {start, length};
  }
  return best;
}

// Written by hand because the C library writes IPv4-compatible addresses (::a.b.c.d) with a
// dotted tail, where groups are wanted.
void putIpv6(AddressText& text, const std::uint8_t* bytes) {
  std::array<std::uint16_t, kIpv6Groups> groups;
  for (std::size_t i = 0; i < kIpv6Groups; ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  const ZeroRun zeros = longestZeroRun(groups);
  std::size_t i = 0;
  while (i < kIpv6Groups) {
    if (i == zeros.start) {
      text.put("::");
      i += zeros.length;
      continue;
    }
    if (i > 0 && i != zeros.start + zeros.length) text.put(':');
    text.putNumber(groups[i], 16);
    ++i;
  }
}

void putZone(AddressText& text, std::uint32_t scope_id) {
  text.put('%');
  char name[IF_NAMESIZE];
  if (if_indextoname(scope_id, name) != nullptr) {
    text.put(std::string_view(name, strnlen(name, sizeof name)));
  } else {
    text.putNumber(scope_id);
  }
}

std::string ipv4Text(const sockaddr_in& peer) {
  AddressText text;
  putDottedQuad(text, reinterpret_cast<const std::uint8_t*>(&peer.sin_addr));
  putPort(text, peer.sin_port);
  return text.str();
}

std::string ipv6Text(const sockaddr_in6& peer) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&peer.sin6_addr);
  AddressText text;
  if (isIpv4Mapped(bytes)) {
    putDottedQuad(text, bytes + 12);
  } else {
    text.put('[');
    putIpv6(text, bytes);
    if (peer.sin6_scope_id != 0) putZone(text, peer.sin6_scope_id);
    text.put(']');
  }
  putPort(text, peer.sin6_port);
  return text.str();
}

// Copies the address out, since the caller's bytes need not be aligned for the family's type.
template <typename Address>
bool copyAddress(const sockaddr* address, socklen_t length, Address& copy) {
  if (length < sizeof copy) return false;
  std::memcpy(&copy, address, sizeof copy);
  return true;
}

}  // namespace

std::string peerAddressText(const sockaddr* address, socklen_t length) {
  sa_family_t family;
  if (address == nullptr || length < offsetof(sockaddr, sa_family) + sizeof family) return {};
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof family);
  if (family == AF_INET) {
    sockaddr_in peer;
    if (copyAddress(address, length, peer)) return ipv4Text(peer);
  } else if (family == AF_INET6) {
    sockaddr_in6 peer;
    if (copyAddress(address, length, peer)) return ipv6Text(peer);
  }
  return {};
}

}  // namespace telemetry::http
