#include "lookup/set_expansion.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/asn.hpp"

namespace morvane {

namespace {

// A member that names an AS number is written with the "AS" (in any case).
std::optional<uint32_t> asNumber(std::string_view s) {
  return ParseAsn(s, AsPrefix::Required);
}

// Set names in this registry begin with "AS-" or "RS-", or are hierarchical ("AS1:AS-X").
bool looksLikeSet(std::string_view s) {
  if (s.size() > 3 && (HasPrefixFold(s, "as-") || HasPrefixFold(s, "rs-"))) return true;
  return s.find(':') != std::string_view::npos && s.find('/') == std::string_view::npos &&
         s.find('-') != std::string_view::npos;
}

// Calls f(name) for each member of `set`, listed or by reference.
template <typename F>
void forEachMember(const RegObject& set, const InverseIndex& inverse, F&& f) {
  for (const auto& a : set.Data) {
    if (a.Key() != "members" && a.Key() != "mp-members") continue;
    ForEachListed(a.RawValue(), f);
  }
  std::vector<std::string_view> admitted;
  bool any = false;
  for (const auto& a : set.Data) {
    if (a.Key() != "mbrs-by-ref") continue;
    ForEachListed(a.RawValue(), [&](std::string_view m) {
      if (EqualFold(m, "ANY")) any = true;
      admitted.push_back(m);
    });
  }
  if (admitted.empty()) return;
  for (const auto& e : inverse.Find("member-of", set.Name)) {
    bool ok = any;
    for (const auto& a : e.object->Data) {
      if (ok) break;
      if (a.Key() != "mnt-by") continue;
      for (auto m : admitted)
        if (EqualFold(m, a.RawValue())) ok = true;
    }
    if (ok) f(MemberName(*e.object));
  }
}

}  // namespace

std::string_view MemberName(const RegObject& o) {
  std::string_view type = o.Type();
  if (type == "route" || type == "route6") {
    for (const auto& a : o.Data)
      if (a.Key() == type) return a.RawValue();
  }
  return o.Name;
}

SetExpansion ExpandSet(const RegObject& set, bool recursive, const SetResolver& resolve,
                       const InverseIndex& inverse, unsigned depthLimit) {
  SetExpansion out;
  if (!recursive) {
    std::unordered_set<std::string> seen;
    std::string low;
    forEachMember(set, inverse, [&](std::string_view m) {
      LowerAscii(m, low);
      if (seen.insert(low).second) out.members.emplace_back(m);
    });
    return out;
  }

  std::unordered_set<const RegObject*> visited{&set};
  // AS numbers, most of a large expansion, are gathered as numbers and made unique once at the
  // end: a set of a million texts would take a hundred megabytes and most of the time.
  std::vector<uint32_t> asns;
  std::unordered_set<std::string> leaves, missing;
  std::string low;
  std::vector<const RegObject*> level{&set}, next;
  out.sets.push_back(&set);
  for (unsigned depth = 0; !level.empty(); ++depth) {
    if (depth >= depthLimit) {
      out.depthExceeded = true;
      break;
    }
    next.clear();
    for (const RegObject* s : level) {
      forEachMember(*s, inverse, [&](std::string_view m) {
        if (const std::optional<uint32_t> asn = asNumber(m)) {
          asns.push_back(*asn);
          return;
        }
        const RegObject* sub = resolve(m);
        if (sub) {
          if (visited.insert(sub).second) {
            next.push_back(sub);
            out.sets.push_back(sub);
          }
          return;
        }
        LowerAscii(m, low);
        if (looksLikeSet(m)) {
          if (missing.insert(low).second) out.missing.push_back(m);
          return;
        }
        if (leaves.insert(low).second) out.members.emplace_back(m);
      });
    }
    level.swap(next);
  }
  std::sort(asns.begin(), asns.end());
  asns.erase(std::unique(asns.begin(), asns.end()), asns.end());
  std::sort(out.members.begin(), out.members.end());
  std::vector<std::string> others = std::move(out.members);
  out.members.clear();
  out.members.reserve(asns.size() + others.size());
  for (uint32_t a : asns) out.members.push_back("AS" + std::to_string(a));
  for (auto& m : others) out.members.push_back(std::move(m));
  return out;
}

}  // namespace morvane
