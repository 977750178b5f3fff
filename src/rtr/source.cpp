#include "rtr/source.hpp"

#include <algorithm>

#include "platform/cidr.hpp"
#include "roa/current.hpp"
#include "roa/render.hpp"

namespace morvane::rtr {

namespace {

// The entry as a router holds it; only called for entries that BirdEntryProblem accepts.
std::optional<Triple> toTriple(const PrefixROA& e, int family) {
  auto c = ParseCIDR(e.Prefix);
  if (!c) return std::nullopt;
  Triple t;
  t.V6 = family == 6;
  t.Length = c->SyntaxBits;
  t.MaxLength = e.MaxLen;
  if (t.V6 && c->Net.Addr.Family == 4) {
    // Written as an IPv4-mapped IPv6 network: the router gets it in that form.
    t.Addr[10] = t.Addr[11] = 0xff;
    std::copy_n(c->Net.Addr.Bytes.begin(), 4, t.Addr.begin() + 12);
  } else {
    t.Addr = c->Net.Addr.Bytes;
  }
  uint64_t asn = 0;
  for (char ch : std::string_view(e.ASN).substr(2))
    asn = asn * 10 + static_cast<unsigned>(ch - '0');
  t.ASN = static_cast<uint32_t>(asn);
  return t;
}

}  // namespace

std::optional<std::vector<Triple>> RouterTriples() {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc || !doc->Set) return std::nullopt;
  const ROA* set = doc->Set.get();
  std::vector<Triple> out;
  out.reserve(set->IPv4.size() + set->IPv6.size());
  for (int family : {4, 6}) {
    for (const PrefixROA& e : family == 4 ? set->IPv4 : set->IPv6) {
      if (BirdEntryProblem(e, family)) continue;
      if (auto t = toTriple(e, family)) out.push_back(*t);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace morvane::rtr
