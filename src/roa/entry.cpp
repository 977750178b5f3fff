#include <optional>

#include "platform/asn.hpp"
#include "roa/roa.hpp"

namespace morvane {

namespace {

// BIRD rejects a configuration that holds any of these, so the tables leave such entries out.
RoaExclusion judge(const CIDR* c, uint8_t maxLen, std::string_view asn, int family,
                   uint32_t& origin) {
  if (!c) return RoaExclusion::Unparsed;
  const unsigned width = family == 4 ? 32 : 128;
  if (c->SyntaxWidth != width) return RoaExclusion::OtherFamily;
  if (c->HostBitsSet()) return RoaExclusion::HostBits;
  if (maxLen < c->SyntaxBits || maxLen > width) return RoaExclusion::MaxLength;
  // The tables write the origin without its first two characters, which BIRD reads as a
  // decimal number of at most 32 bits.
  std::optional<uint32_t> n;
  if (asn.size() > 2) n = ParseAsDigits(asn.substr(2));
  if (!n) return RoaExclusion::Origin;
  origin = *n;
  return RoaExclusion::None;
}

}  // namespace

const char* ExclusionText(RoaExclusion e) {
  switch (e) {
    case RoaExclusion::None:
      return nullptr;
    case RoaExclusion::Unparsed:
      return "prefix does not parse";
    case RoaExclusion::OtherFamily:
      return "prefix of the other address family";
    case RoaExclusion::HostBits:
      return "prefix has host bits set";
    case RoaExclusion::MaxLength:
      return "maximum length outside the prefix length and the address width";
    case RoaExclusion::Origin:
      break;
  }
  return "origin is not AS followed by a 32-bit decimal number";
}

PrefixROA MakePrefixROA(std::string prefix, uint8_t maxLen, std::string asn, int family,
                        const CIDR* parsed) {
  std::optional<CIDR> own;
  if (!parsed) {
    own = ParseCIDR(prefix);
    if (own) parsed = &*own;
  }
  PrefixROA e;
  e.Prefix = std::move(prefix);
  e.MaxLen = maxLen;
  e.ASN = std::move(asn);
  e.Exclusion = judge(parsed, maxLen, e.ASN, family, e.Origin);
  if (parsed) e.Net = parsed->Net;
  return e;
}

}  // namespace morvane
