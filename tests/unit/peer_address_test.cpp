/*
 * Checks how peerAddressText writes a socket address: dotted IPv4 or bracketed IPv6, then a colon
 * and the port. The helpers build sockaddr values from readable addresses, and textOf hands them
 * over with their full size, so the tables list just inputs and expected texts. A sweep compares
 * the compression of zero groups with inet_ntop. The last test passes another family and lengths
 * that are too short, for which the result is an empty string.
 */
#include "telemetry/http/peer_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace telemetry::http {
namespace {

// Takes the port in host order and stores it in network order. A malformed address fails the
// calling test through EXPECT_EQ, which does not stop it.
sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, address, &peer.sin_addr), 1) << address;
  return peer;
}

// Unlike the port, scope_id is stored without a byte swap, because it is an interface index on
// this machine.
sockaddr_in6 ipv6(const char* address, std::uint16_t port, std::uint32_t scope_id = 0) {
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(port);
  peer.sin6_scope_id = scope_id;
  EXPECT_EQ(inet_pton(AF_INET6, address, &peer.sin6_addr), 1) << address;
  return peer;
}

template <typename Address>
std::string textOf(const Address& peer) {
  return peerAddressText(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

TEST(PeerAddressText, WritesIpv4Dotted) {
  const struct {
    const char* address;
    std::uint16_t port;
    std::string_view expected;
  } kCases[] = {
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"192.0.2.10", 51324, "192.0.2.10:51324"},
      {"10.0.100.7", 8, "10.0.100.7:8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(textOf(ipv4(c.address, c.port)), c.expected);
  }
}

TEST(PeerAddressText, WritesIpv6CompressedInLowerCase) {
  const struct {
    const char* address;
    std::string_view expected;
  } kCases[] = {
      {"::ffff:192.0.2.10", "192.0.2.10:51324"},
      {"::ffff:0.0.0.0", "0.0.0.0:51324"},
      {"::1", "[::1]:51324"},
      {"::", "[::]:51324"},
      {"::1.2.3.4", "[::102:304]:51324"},
      {"::ffff:0:1.2.3.4", "[::ffff:0:102:304]:51324"},
      {"2001:db8::5", "[2001:db8::5]:51324"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0005", "[2001:db8::5]:51324"},
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:51324"},
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:51324"},
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:51324"},
      {"1:0:0:0:0:0:0:0", "[1::]:51324"},
      {"0:0:1:0:0:0:0:0", "[0:0:1::]:51324"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789",
       "[abcd:ef01:2345:6789:abcd:ef01:2345:6789]:51324"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:51324"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(textOf(ipv6(c.address, 51324)), c.expected);
  }
}

TEST(PeerAddressText, WritesPortInDecimalForIpv6) {
  EXPECT_EQ(textOf(ipv6("::1", 0)), "[::1]:0");
  EXPECT_EQ(textOf(ipv6("::1", 65535)), "[::1]:65535");
  EXPECT_EQ(textOf(ipv6("::ffff:127.0.0.1", 80)), "127.0.0.1:80");
}

TEST(PeerAddressText, WritesZoneByInterfaceNameOrIndex) {
  const unsigned loopback = if_nametoindex("lo");
  if (loopback == 0) GTEST_SKIP() << "no loopback interface named lo";
  EXPECT_EQ(textOf(ipv6("fe80::1", 51324, loopback)), "[fe80::1%lo]:51324");

  char name[IF_NAMESIZE];
  // With no interface at this index there is no name to write, so the number itself must follow
  // the percent sign.
  ASSERT_EQ(if_indextoname(999999, name), nullptr) << "an interface has index 999999";
  EXPECT_EQ(textOf(ipv6("fe80::1", 51324, 999999)), "[fe80::1%999999]:51324");
}

// Every pattern of zero and non-zero groups, against the C library's writer for the forms where
// it writes groups (it writes a dotted tail for ::a.b.c.d, which the table above covers).
TEST(PeerAddressText, AgreesWithSystemWriterOnEveryZeroPattern) {
  // Group 5 is 0 or 0x0f00, never 0xffff, so no pattern forms an IPv4-mapped address, which would
  // be written without brackets.
  constexpr std::array<std::uint16_t, 8> kNonZero = {0x2001, 0x0db8, 0x1, 0xabcd,
                                                     0x10,   0x0f00, 0x7, 0xfffe};
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(443);
    for (int i = 0; i < 8; ++i) {
      // Bit i of the pattern decides group i: pattern 5 fills groups 0 and 2 and gives 2001:0:1::.
      const std::uint16_t group = (pattern >> i & 1) != 0 ? kNonZero[i] : 0;
      peer.sin6_addr.s6_addr[2 * i] = static_cast<std::uint8_t>(group >> 8);
      peer.sin6_addr.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(group);
    }
    char system_text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &peer.sin6_addr, system_text, sizeof system_text), nullptr);
    if (std::string_view(system_text).find('.') != std::string_view::npos) continue;
    SCOPED_TRACE(system_text);
    EXPECT_EQ(textOf(peer), "[" + std::string(system_text) + "]:443");
  }
}

TEST(PeerAddressText, IsEmptyForOtherFamiliesAndShortLengths) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(textOf(local), "");

  const sockaddr_in v4 = ipv4("127.0.0.1", 80);
  const sockaddr_in6 v6 = ipv6("::1", 80);
  const auto* v4_address = reinterpret_cast<const sockaddr*>(&v4);
  const auto* v6_address = reinterpret_cast<const sockaddr*>(&v6);
  EXPECT_EQ(peerAddressText(v4_address, sizeof v4 - 1), "");
  EXPECT_EQ(peerAddressText(v6_address, sizeof v6 - 1), "");
  // Long enough for an IPv4 address, but the family says IPv6, so the length has to be measured
  // against the family's own type.
  EXPECT_EQ(peerAddressText(v6_address, sizeof v4), "");
  EXPECT_EQ(peerAddressText(v4_address, 1), "");
  EXPECT_EQ(peerAddressText(v4_address, 0), "");
  EXPECT_EQ(peerAddressText(nullptr, 0), "");
}

}  // namespace
}  // namespace telemetry::http
