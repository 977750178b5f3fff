/*
 * Converts IP addresses and prefixes between text and one 16-byte form. ParseIP and ParseCIDR
 * choose the IPv4 or IPv6 parser by whether the address has a colon, and hand it a zeroed buffer,
 * which the parsers rely on. ParseCIDR then clears the host bits, and folds to IPv4 when the
 * network itself is IPv4-mapped. Contains folds its argument too, so comparing whole structs
 * settles a match.
 */
#include "platform/cidr.hpp"

#include <cstdio>

namespace morvane {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns false so that a parser can report and leave in one statement; a null `error` drops the
// reason.
bool fail(std::string* error, std::string_view why) {
  if (error) *error = why;
  return false;
}

// Exactly four fields, each 0-255, no leading zeros, nothing after the last one.
bool parseIPv4(std::string_view s, uint8_t* out, std::string* error) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return fail(error, "IPv4 address needs four fields");
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Reading stops after four digits, which keeps value at 9999 or less, yet lets 2555 fail as
    // too large.
    while (pos < s.size() && isDigit(s[pos]) && pos - start < 4)
      value = value * 10 + (s[pos++] - '0');
    size_t len = pos - start;
    if (len == 0) return fail(error, "IPv4 field must have at least one digit");
    if (len > 1 && s[start] == '0') return fail(error, "IPv4 field has a leading zero");
    if (value > 255) return fail(error, "IPv4 field has value >255");
    out[field] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return fail(error, "unexpected character after IPv4 address");
  return true;
}

// The standard IPv6 forms: up to eight groups of one to four hex digits, at most one "::"
// standing for at least one zero group, optionally a dotted IPv4 tail in the last 32 bits.
bool parseIPv6(std::string_view s, uint8_t* ip, std::string* error) {
  // `ellipsis` is the byte offset at which "::" stood, or -1; `i` is the next byte to write.
  int ellipsis = -1;
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // A bare "::" writes nothing: the zeros are those the caller's buffer began with.
    if (s.empty()) return true;
  }
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    while (off < s.size() && hexValue(s[off]) >= 0) {
      if (off == 4) return fail(error, "IPv6 field has more than 4 hex digits");
      acc = (acc << 4) | static_cast<unsigned>(hexValue(s[off]));
      ++off;
    }
    if (off == 0) return fail(error, "IPv6 field must have at least one digit");
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12)
        return fail(error, "embedded IPv4 address must replace the final 2 fields");
      if (i + 4 > 16) return fail(error, "no room for an embedded IPv4 address");
      // The digits scanned as hex above are still in `s`, so the IPv4 parser reads its first field
      // from the start.
      if (!parseIPv4(s, ip + i, error)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return fail(error, "unexpected character in IPv6 address");
    if (s.size() == 1) return fail(error, "colon must be followed by more characters");
    s.remove_prefix(1);
    // `s` has at least one character here, since a lone final colon was refused above.
    if (s[0] == ':') {
      if (ellipsis >= 0) return fail(error, "multiple :: in IPv6 address");
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return fail(error, "trailing characters after IPv6 address");
  if (i < 16) {
    if (ellipsis < 0) return fail(error, "IPv6 address too short");
    int n = 16 - i;
    // Moves the groups after "::" to the end, last byte first because the ranges may overlap. For
    // 1::2, i is 4, ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, then bytes 2 to 13 are
    // zeroed.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return fail(error, "the :: must expand to at least one field of zeros");
  }
  return true;
}

// Decimal digits only, leading zeros allowed, at most `width`.
bool parseLength(std::string_view s, unsigned width, unsigned& bits, std::string* error) {
  if (s.empty()) return fail(error, "missing prefix length");
  bits = 0;
  for (char ch : s) {
    if (!isDigit(ch)) return fail(error, "prefix length is not a decimal number");
    bits = bits * 10 + (ch - '0');
    // Tested at each digit, so a long run of digits is refused before bits can overflow.
    if (bits > width) return fail(error, "prefix length out of range");
  }
  return true;
}

bool isV4Mapped(const IPAddr& a) {
  if (a.Family != 6) return false;
  for (int k = 0; k < 10; ++k)
    if (a.Bytes[k] != 0) return false;
  return a.Bytes[10] == 0xff && a.Bytes[11] == 0xff;
}

IPAddr foldMapped(const IPAddr& a) {
  if (!isV4Mapped(a)) return a;
  IPAddr v4;
  v4.Family = 4;
  for (int k = 0; k < 4; ++k) v4.Bytes[k] = a.Bytes[12 + k];
  return v4;
}

IPAddr masked(const IPAddr& a, unsigned bits) {
  IPAddr m = a;
  for (unsigned k = 0; k < 16; ++k) {
    // `keep` is how many leading bits of byte k belong to the prefix. For a /20, bytes 0 and 1
    // stay whole, byte 2 has keep 4 and mask 0xf0, and the later bytes have keep 0 and become
    // zero.
    unsigned keep = bits > 8 * k ? bits - 8 * k : 0;
    if (keep >= 8) continue;
    m.Bytes[k] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return m;
}

}  // namespace

bool IPNet::Contains(const IPAddr& raw) const {
  IPAddr ip = foldMapped(raw);
  if (ip.Family != Addr.Family) return false;
  // Holds only while Addr has its host bits cleared; a network with a stray host bit would match
  // nothing.
  return masked(ip, Bits) == Addr;
}

std::optional<IPAddr> ParseIP(std::string_view text, std::string* error) {
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (!parseIPv4(text, a.Bytes.data(), error)) return std::nullopt;
    a.Family = 4;
    return a;
  }
  if (!parseIPv6(text, a.Bytes.data(), error)) return std::nullopt;
  a.Family = 6;
  return foldMapped(a);
}

std::optional<CIDR> ParseCIDR(std::string_view text, std::string* error) {
  std::string why;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (error) *error = "invalid CIDR address: " + std::string(text) + ": missing /";
    return std::nullopt;
  }
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  CIDR c;
  c.SyntaxWidth = addr.find(':') == std::string_view::npos ? 32 : 128;
  IPAddr written;
  bool ok = c.SyntaxWidth == 32 ? parseIPv4(addr, written.Bytes.data(), &why)
                                : parseIPv6(addr, written.Bytes.data(), &why);
  written.Family = c.SyntaxWidth == 32 ? 4 : 6;
  unsigned bits = 0;
  if (ok) ok = parseLength(len, c.SyntaxWidth, bits, &why);
  if (!ok) {
    if (error) *error = "invalid CIDR address: " + std::string(text) + ": " + why;
    return std::nullopt;
  }
  c.SyntaxBits = static_cast<uint8_t>(bits);
  IPAddr network = masked(written, bits);
  // Only /96 and longer stay inside the mapped range; shorter ones are IPv6 networks.
  if (bits >= 96 && isV4Mapped(network)) {
    c.IP = foldMapped(written);
    c.Net.Addr = foldMapped(network);
    c.Net.Bits = static_cast<uint8_t>(bits - 96);
  } else {
    c.IP = written;
    c.Net.Addr = network;
    c.Net.Bits = static_cast<uint8_t>(bits);
  }
  return c;
}

std::string FormatIP(const IPAddr& ip) {
  char buf[64];
  if (ip.Family == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.Bytes[0], ip.Bytes[1], ip.Bytes[2],
                  ip.Bytes[3]);
    return buf;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (ip.Bytes[2 * g] << 8) | ip.Bytes[2 * g + 1];
  // The longest run of two or more zero groups, the first one on a tie.
  int bestStart = -1, bestLen = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      // One less than the run, as the loop's own increment skips the last zero group.
      g += bestLen - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon: 2001:db8::1.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

}  // namespace morvane
