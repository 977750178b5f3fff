#include "lookup/set_expansion.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>

namespace morvane {

namespace {

bool isAsNumber(std::string_view s) {
  if (s.size() < 3 || s.size() > 12 || !EqualsNoCase(s.substr(0, 2), "as")) return false;
  return std::all_of(s.begin() + 2, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t asNumber(std::string_view s) {
  uint64_t v = 0;
  for (char c : s.substr(2)) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Set names in this registry begin with "AS-" or "RS-", or are hierarchical ("AS1:AS-X").
bool looksLikeSet(std::string_view s) {
  if (s.size() > 3 && (EqualsNoCase(s.substr(0, 3), "as-") || EqualsNoCase(s.substr(0, 3), "rs-")))
    return true;
  return s.find(':') != std::string_view::npos && s.find('/') == std::string_view::npos &&
         s.find('-') != std::string_view::npos;
}

std::string_view typeOf(const RegObject& o) {
  return o.Ref.substr(0, o.Ref.find('/'));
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
      if (EqualsNoCase(m, "ANY")) any = true;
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
        if (EqualsNoCase(m, a.RawValue())) ok = true;
    }
    if (ok) f(MemberName(*e.object));
  }
}

}  // namespace

std::string_view MemberName(const RegObject& o) {
  std::string_view type = typeOf(o);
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
      AsciiLower(m, low);
      if (seen.insert(low).second) out.members.emplace_back(m);
    });
    return out;
  }

  std::unordered_set<const RegObject*> visited{&set};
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
        const RegObject* sub = isAsNumber(m) ? nullptr : resolve(m);
        if (sub) {
          if (visited.insert(sub).second) {
            next.push_back(sub);
            out.sets.push_back(sub);
          }
          return;
        }
        AsciiLower(m, low);
        if (looksLikeSet(m)) {
          if (missing.insert(low).second) out.missing.push_back(m);
          return;
        }
        if (!leaves.insert(low).second) return;
        if (isAsNumber(m))
          out.members.push_back("AS" + std::to_string(asNumber(m)));
        else
          out.members.emplace_back(m);
      });
    }
    level.swap(next);
  }
  auto key = [](const std::string& m) {
    bool asn = isAsNumber(m);
    return std::make_tuple(!asn, asn ? asNumber(m) : 0, std::string_view(m));
  };
  std::sort(out.members.begin(), out.members.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return out;
}

}  // namespace morvane
