#include "history/derived.hpp"

#include <algorithm>
#include <tuple>

#include "dns/builder.hpp"
#include "platform/log.hpp"
#include "roa/compile.hpp"

namespace morvane {

namespace {

constexpr std::string_view kFilter4 = "filter.txt", kFilter6 = "filter6.txt";

// The entries of the objects of `tname`, compiled one object at a time so that each entry is
// known by the object that gave it: the compiler reads nothing of a type but its objects and
// the schema's key index, so an object alone gives the entries it gives among all the others.
void compileByObject(Registry& reg, std::string_view tname, const std::vector<ROAFilter>& filters,
                     std::vector<Sourced<RoaContent>>& out) {
  auto it = reg.Types.find(tname);
  if (it == reg.Types.end()) return;
  RegType& type = *it->second;
  std::unordered_map<std::string_view, RegObject*> objects;
  objects.swap(type.Objects);
  for (const auto& [name, object] : objects) {
    type.Objects.clear();
    type.Objects.emplace(name, object);
    for (PrefixROA& e : CompileROA(reg, tname, filters))
      out.push_back({{std::move(e.Prefix), e.MaxLen, std::move(e.ASN)}, std::string(object->Ref)});
  }
  type.Objects.swap(objects);
}

// The contents only one side has, each with the causes that `causes` names for each of its
// sources on that side.
template <typename Content, typename Causes>
DerivedChanges<Content> diff(std::vector<Sourced<Content>> before,
                             std::vector<Sourced<Content>> after, const Causes& causes) {
  auto order = [](const Sourced<Content>& a, const Sourced<Content>& b) {
    return std::tie(a.content, a.source) < std::tie(b.content, b.source);
  };
  std::sort(before.begin(), before.end(), order);
  std::sort(after.begin(), after.end(), order);
  DerivedChanges<Content> out;
  // The end of the run of equal contents that begins at `i`.
  auto run = [](const std::vector<Sourced<Content>>& v, size_t i) {
    size_t end = i;
    while (end < v.size() && v[end].content == v[i].content) ++end;
    return end;
  };
  auto change = [&](std::vector<Sourced<Content>>& v, size_t i, size_t end) {
    DerivedChange<Content> c{std::move(v[i].content), {}};
    for (size_t k = i; k < end; ++k) causes(v[k].source, c.content, c.causes);
    std::sort(c.causes.begin(), c.causes.end());
    c.causes.erase(std::unique(c.causes.begin(), c.causes.end()), c.causes.end());
    return c;
  };
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    const size_t bi = run(before, i), aj = run(after, j);
    if (j == after.size() || (i < before.size() && before[i].content < after[j].content)) {
      out.removed.push_back(change(before, i, bi));
      i = bi;
    } else if (i == before.size() || after[j].content < before[i].content) {
      out.added.push_back(change(after, j, aj));
      j = aj;
    } else {
      i = bi;
      j = aj;
    }
  }
  return out;
}

}  // namespace

bool CompileRoaSide(CommitData& data, RoaSide& out) {
  log::MuteCapped mute;
  if (!data.filter4 || !data.filter6) return false;
  if (!AddFilterRules(*data.filter4, kFilter4, 4, out.filters, nullptr) ||
      !AddFilterRules(*data.filter6, kFilter6, 6, out.filters, nullptr))
    return false;
  out.filter4 = *data.filter4;
  out.filter6 = *data.filter6;
  compileByObject(*data.registry, "route", out.filters, out.entries);
  compileByObject(*data.registry, "route6", out.filters, out.entries);
  return true;
}

std::vector<Sourced<RecordContent>> CompileZoneSide(const CommitData& data) {
  log::MuteCapped mute;
  DNSZone zone;
  std::vector<std::string_view> sources;
  FillRootZone(zone, *data.registry, &sources);
  std::vector<Sourced<RecordContent>> out;
  out.reserve(zone.Records.size());
  for (size_t i = 0; i < zone.Records.size(); ++i) {
    DNSRecord& r = zone.Records[i];
    out.push_back(
        {{std::move(r.Name), std::move(r.Type), std::move(r.Content), std::move(r.Comment)},
         std::string(sources[i])});
  }
  return out;
}

DerivedChanges<RoaContent> DiffRoa(const HistoryIndex& x, uint32_t from, uint32_t to,
                                   RoaSide before, RoaSide after) {
  log::MuteCapped mute;
  const std::vector<std::string> schemas = ChangedSchemaObjects(x, from, to);
  const bool lists4 = before.filter4 != after.filter4, lists6 = before.filter6 != after.filter6;
  auto causes = [&](const std::string& source, const RoaContent& c, std::vector<std::string>& out) {
    if (ObjectChanged(x, source, from, to)) return out.push_back(source);
    // The object gives the entry on one side only: the rule that governs its prefix on either
    // side comes from a filter list that changed, or the schema did.
    const size_t found = out.size();
    if (auto cidr = ParseCIDR(c.prefix)) {
      for (const RoaSide* side : {&before, &after}) {
        const ROAFilter* rule = MatchFilter(side->filters, cidr->Net.Addr);
        if (rule && rule->IPType == 4 && lists4) out.emplace_back(kFilter4);
        if (rule && rule->IPType == 6 && lists6) out.emplace_back(kFilter6);
      }
    }
    out.insert(out.end(), schemas.begin(), schemas.end());
    if (out.size() == found) {
      if (lists4) out.emplace_back(kFilter4);
      if (lists6) out.emplace_back(kFilter6);
    }
    // Nothing else changed that it reads: itself, then.
    if (out.size() == found) out.push_back(source);
  };
  return diff(std::move(before.entries), std::move(after.entries), causes);
}

DerivedChanges<RecordContent> DiffZone(const HistoryIndex& x, uint32_t from, uint32_t to,
                                       std::vector<Sourced<RecordContent>> before,
                                       std::vector<Sourced<RecordContent>> after) {
  const std::vector<std::string> schemas = ChangedSchemaObjects(x, from, to);
  auto causes = [&](const std::string& source, const RecordContent&,
                    std::vector<std::string>& out) {
    // An object that did not change gives other records only under another schema.
    if (ObjectChanged(x, source, from, to) || schemas.empty()) return out.push_back(source);
    out.insert(out.end(), schemas.begin(), schemas.end());
  };
  return diff(std::move(before), std::move(after), causes);
}

}  // namespace morvane
