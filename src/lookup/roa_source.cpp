#include "lookup/roa_source.hpp"

#include "platform/json.hpp"
#include "roa/current.hpp"

namespace morvane {

std::optional<RoaEntries> CurrentRoaEntries(const void* unless) {
  std::shared_ptr<const ROAJSON> doc = LoadROA();
  if (!doc) return std::nullopt;
  const std::shared_ptr<const ROA>& set = doc->Set;
  RoaEntries out;
  out.compilation = {.commit = set->Commit,
                     .filterDigest = set->FilterDigest,
                     .dataDigest = set->DataDigest,
                     .generated = set->CTime};
  out.set = set;
  if (set.get() == unless) return out;
  out.vrps.reserve(set->IPv4.size() + set->IPv6.size());
  std::string json;
  json::Writer j(json);
  j.BeginArray();
  for (int family : {4, 6}) {
    for (const PrefixROA& p : family == 4 ? set->IPv4 : set->IPv6) {
      if (p.Exclusion == RoaExclusion::None) {
        out.vrps.push_back({.net = p.Net, .maxLen = p.MaxLen, .asn = p.Origin});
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
