#include "rtr/source.hpp"

#include <algorithm>

#include "roa/current.hpp"

namespace morvane::rtr {

namespace {

// The entry as a router holds it, from the values parsed at compilation.
Triple toTriple(const PrefixROA& e, int family) {
  Triple t;
  t.V6 = family == 6;
  t.Length = e.Net.Bits;
  t.MaxLength = e.MaxLen;
  if (t.V6 && e.Net.Addr.Family == 4) {
    // Written as an IPv4-mapped IPv6 network: the router gets it in that form.
    t.Length += 96;
    t.Addr[10] = t.Addr[11] = 0xff;
    std::copy_n(e.Net.Addr.Bytes.begin(), 4, t.Addr.begin() + 12);
  } else {
    t.Addr = e.Net.Addr.Bytes;
  }
  t.ASN = e.Origin;
  return t;
}

}  // namespace

std::optional<std::vector<Triple>> RouterTriples(TriplesSource* since) {
  std::shared_ptr<const ROAJSON> doc = LoadROA();
  if (!doc || !doc->Set) return std::nullopt;
  const ROA* set = doc->Set.get();
  if (since) {
    const TriplesSource now{{set->Families[0], set->Families[1]}};
    if (*since == now) return std::nullopt;
    *since = now;
  }
  std::vector<Triple> out;
  out.reserve(set->IPv4.size() + set->IPv6.size());
  for (int family : {4, 6}) {
    for (const PrefixROA& e : family == 4 ? set->IPv4 : set->IPv6) {
      if (e.Exclusion == RoaExclusion::None) out.push_back(toTriple(e, family));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace morvane::rtr
