#include "lookup/roa_source.hpp"

#include "platform/json.hpp"
#include "roa/current.hpp"

namespace morvane {

namespace {

// What the entries of `family` (0: IPv4, 1: IPv6) of `set` are made from: its part of the set,
// which a later set shares when nothing it is made from changed.
std::shared_ptr<const void> familyOf(const std::shared_ptr<const ROA>& set, int family) {
  return set->Families[family];
}

}  // namespace

std::optional<RoaEntries> CurrentRoaEntries(const void* const (&unless)[2]) {
  std::shared_ptr<const ROAJSON> doc = LoadROA();
  if (!doc) return std::nullopt;
  const std::shared_ptr<const ROA>& set = doc->Set;
  RoaEntries out;
  out.compilation = {.commit = set->Commit,
                     .filterDigest = set->FilterDigest,
                     .dataDigest = set->DataDigest,
                     .generated = set->CTime};
  for (int f = 0; f < 2; ++f) {
    out.families[f] = familyOf(set, f);
    out.fresh[f] = out.families[f].get() != unless[f];
  }
  out.vrps.reserve((out.fresh[0] ? set->IPv4.size() : 0) + (out.fresh[1] ? set->IPv6.size() : 0));
  std::string json;
  json::Writer j(json);
  j.BeginArray();
  for (int f = 0; f < 2; ++f) {
    for (const PrefixROA& p : f == 0 ? set->IPv4 : set->IPv6) {
      if (p.Exclusion == RoaExclusion::None) {
        if (out.fresh[f]) out.vrps.push_back({.net = p.Net, .maxLen = p.MaxLen, .asn = p.Origin});
        continue;
      }
      j.BeginObject();
      j.Key("prefix");
      j.String(p.Prefix);
      j.Key("maxLength");
      j.Uint(p.MaxLen);
      j.Key("asn");
      j.String(p.ASN);
      j.Key("reason");
      j.String(ExclusionText(p.Exclusion));
      j.EndObject();
    }
  }
  j.EndArray();
  out.excludedJSON = std::make_shared<const std::string>(std::move(json));
  return out;
}

}  // namespace morvane
