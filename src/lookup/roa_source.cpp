#include "lookup/roa_source.hpp"

#include "roa/compile.hpp"

namespace morvane {

std::optional<std::vector<Vrp>> CurrentVrps() {
  std::shared_ptr<const ROA> set = ROAData.load();
  if (!set) return std::nullopt;
  std::vector<Vrp> out;
  out.reserve(set->IPv4.size() + set->IPv6.size());
  for (const auto* list : {&set->IPv4, &set->IPv6}) {
    for (const PrefixROA& p : *list) {
      auto cidr = ParseCIDR(p.Prefix);
      auto asn = ParseAsn(p.ASN);
      // As in the BIRD tables, an entry whose prefix has host bits set is left out.
      if (!cidr || cidr->HostBitsSet() || !asn) continue;
      out.push_back({.net = cidr->Net, .maxLen = p.MaxLen, .asn = *asn});
    }
  }
  return out;
}

}  // namespace morvane
