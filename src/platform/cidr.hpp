// IP addresses and networks in CIDR notation: a strict parser, the containment test and the
// usual text forms. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address it maps,
// and a network inside ::ffff:0:0/96 is the IPv4 network it maps, so that one family of rules
// governs both spellings of the same address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

struct IPAddr {
  // IPv4 uses the first four bytes; the rest stays zero.
  std::array<uint8_t, 16> Bytes{};
  uint8_t Family = 4;  // 4 or 6

  bool operator==(const IPAddr&) const = default;
  unsigned Width() const { return Family == 4 ? 32 : 128; }
};

struct IPNet {
  IPAddr Addr;       // host bits cleared
  uint8_t Bits = 0;  // prefix length within Addr's family

  bool Contains(const IPAddr& ip) const;
};

// A parsed "address/length" text, with what the text itself said beside the network it means.
struct CIDR {
  IPAddr IP;  // the address as written; folded to IPv4 when Net is a v4-mapped network
  IPNet Net;
  uint8_t SyntaxWidth = 32;  // 32 for dotted-quad syntax, 128 for IPv6 syntax
  uint8_t SyntaxBits = 0;    // the length as written

  bool HostBitsSet() const { return !(IP == Net.Addr); }
};

// IPv4 as four decimal fields 0-255 without leading zeros; IPv6 in the standard forms (with
// "::", with a dotted IPv4 tail), without zone. On failure `error` (when given) says why.
std::optional<IPAddr> ParseIP(std::string_view text, std::string* error = nullptr);
// An address, "/" and a decimal length (leading zeros allowed, no sign) not above the width
// of the address syntax.
std::optional<CIDR> ParseCIDR(std::string_view text, std::string* error = nullptr);

// Dotted decimal for IPv4, RFC 5952 for IPv6 (lower case, longest zero run as "::").
std::string FormatIP(const IPAddr& ip);

}  // namespace morvane
