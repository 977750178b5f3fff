#include "lookup/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "server/load_status.hpp"
#include "server/pending_load.hpp"

namespace morvane {

namespace {

Published<LookupEngine> current;
// The engine of the load in progress, for the sets built from it.
LoadResult<std::shared_ptr<const LookupEngine>> loadEngine;

}  // namespace

std::shared_ptr<const LookupEngine> CurrentLookup() {
  return current.load();
}
void PublishLookup(std::shared_ptr<const LookupEngine> engine) {
  current.publish(std::move(engine));
}
std::shared_ptr<const LookupEngine> LoadLookup() {
  return loadEngine.Get(CurrentLookup);
}

std::string_view LookupEngine::SourceOf(const RegObject& o) {
  // Asked of every object an answer may hold: key numbers compare in one instruction.
  static const uint32_t source = RegAttribute::InternKey("source");
  for (const auto& a : o.Data)
    if (a.KeyId() == source) return a.RawValue();
  return {};
}

std::optional<IPNet> LookupEngine::PrefixOf(const RegObject& o) {
  std::string_view type = o.Type();
  std::string_view attr = (type == "inetnum" || type == "inet6num") ? "cidr" : type;
  for (const auto& a : o.Data) {
    if (a.Key() != attr) continue;
    if (auto c = ParseCIDR(a.RawValue())) return c->Net;
    break;
  }
  std::string name(o.Name);
  std::replace(name.begin(), name.end(), '_', '/');
  if (auto c = ParseCIDR(name)) return c->Net;
  return std::nullopt;
}

std::shared_ptr<LookupEngine> LookupEngine::Build(std::shared_ptr<const Registry> reg,
                                                  std::optional<std::vector<Vrp>> vrps,
                                                  std::shared_ptr<const std::string> roaExcluded,
                                                  std::optional<RoaCompilation> roa) {
  std::optional<RoaEntries> entries;
  if (vrps) {
    entries.emplace();
    entries->vrps = std::move(*vrps);
    entries->excludedJSON = std::move(roaExcluded);
  }
  auto e = Build(std::move(reg), [&]() -> std::optional<RoaEntries> { return std::move(entries); });
  e->roaSource_ = std::move(roa);
  return e;
}

std::shared_ptr<LookupEngine> LookupEngine::Build(
    std::shared_ptr<const Registry> reg, const std::function<std::optional<RoaEntries>()>& roa) {
  auto e = std::make_shared<LookupEngine>();
  e->reg_ = std::move(reg);
  // The three indexes of the registry are built side by side; the ROA entries are taken only
  // then, so that their compilation runs meanwhile.
  std::atomic<size_t> unparsed{0};
  RunSideBySide(3, [&](size_t part) {
    if (part == 0) return e->indexNames();
    if (part == 1) return unparsed.store(e->indexAddresses());
    e->indexInverse();
  });
  if (std::optional<RoaEntries> entries = roa()) {
    e->roaReady_ = true;
    e->vrps_.Build(std::move(entries->vrps));
    e->roaExcluded_ = std::move(entries->excludedJSON);
    e->roaSource_ = std::move(entries->compilation);
  }
  if (unparsed.load() > 0)
    log::Warn("Address objects without a usable prefix left out of address look-ups",
              {{"count", unparsed.load()}});
  return e;
}

void LookupEngine::indexNames() {
  const Registry& r = *reg_;
  std::set<std::string> sources;
  std::string low;
  size_t count = 0;
  for (const auto& [tname, type] : r.Types) count += type->Objects.size();
  names_.reserve(count);
  for (const auto& [tname, type] : r.Types) {
    if (tname == "schema") continue;
    for (const auto& [oname, o] : type->Objects) {
      names_.push_back(o);
      std::string_view src = SourceOf(*o);
      if (!src.empty()) {
        low.assign(src);
        for (char& c : low) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        sources.insert(low);
      }
    }
  }
  SortSideBySide(names_.begin(), names_.end(), [](const RegObject* a, const RegObject* b) {
    int c = CompareFold(a->Name, b->Name);
    return c != 0 ? c < 0 : a->Ref < b->Ref;
  });
  sources_.assign(sources.begin(), sources.end());
}

size_t LookupEngine::indexAddresses() {
  const Registry& r = *reg_;
  size_t unparsed = 0;
  for (std::string_view tname : kAddressTypes) {
    AddressIndex& ai = address_.emplace_back();
    ai.type = tname;
    ai.tree = PrefixTree(tname == "inetnum" || tname == "route" ? 4 : 6);
    const RegType* type = r.FindType(tname);
    if (!type) continue;
    std::vector<const RegObject*> objects;
    for (const auto& [oname, o] : type->Objects) objects.push_back(o);
    std::sort(objects.begin(), objects.end(),
              [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; });
    for (const RegObject* o : objects) {
      auto net = PrefixOf(*o);
      if (!net || net->Addr.Family != ai.tree.Family()) {
        ++unparsed;
        continue;
      }
      ai.tree.Add(*net, static_cast<uint32_t>(ai.objects.size()));
      ai.objects.push_back(o);
    }
    ai.objects.shrink_to_fit();
    ai.tree.Finish();
  }
  return unparsed;
}

void LookupEngine::indexInverse() {
  const Registry& r = *reg_;
  std::vector<std::string_view> attributes(std::begin(kInverseAttributes),
                                           std::end(kInverseAttributes));
  // Not source: every object has one, and -s selects by it.
  for (const auto& [sname, schema] : r.Schema)
    for (const auto& [aname, as] : schema->Attributes)
      if (!as.Relations.empty() && aname != "source" &&
          std::find(attributes.begin(), attributes.end(), aname) == attributes.end())
        attributes.push_back(aname);
  inverse_.Build(r, attributes, arena_);
}

std::vector<const RegObject*> LookupEngine::ByKey(std::string_view key,
                                                  std::string_view type) const {
  auto it = std::lower_bound(
      names_.begin(), names_.end(), key,
      [](const RegObject* o, std::string_view k) { return CompareFold(o->Name, k) < 0; });
  std::vector<const RegObject*> out;
  for (; it != names_.end() && CompareFold((*it)->Name, key) == 0; ++it)
    if (type.empty() || (*it)->Type() == type) out.push_back(*it);
  return out;
}

const LookupEngine::AddressIndex* LookupEngine::addressIndex(std::string_view type) const {
  for (const auto& ai : address_)
    if (ai.type == type) return &ai;
  return nullptr;
}

std::vector<PrefixHit> LookupEngine::ByPrefix(const IPNet& q, AddressScope scope,
                                              std::string_view type) const {
  std::vector<PrefixHit> out;
  const AddressIndex* ai = addressIndex(type);
  if (!ai || ai->tree.Family() != q.Addr.Family) return out;
  auto hit = [&](const PrefixTree::Entry& e) {
    out.push_back({ai->objects[e.id], ai->tree.NetOf(e)});
  };
  switch (scope) {
    case AddressScope::Exact:
      for (const auto& e : ai->tree.Exact(q)) hit(e);
      break;
    case AddressScope::MostSpecific:
    case AddressScope::OneLess: {
      auto covering = ai->tree.Covering(q, scope == AddressScope::MostSpecific);
      for (const auto* e : covering) {
        if (e->len != covering.front()->len) break;
        hit(*e);
      }
      break;
    }
    case AddressScope::AllLess:
      for (const auto* e : ai->tree.Covering(q, true)) hit(*e);
      break;
    case AddressScope::OneMore:
    case AddressScope::AllMore:
      for (const auto* e : ai->tree.Inside(q, scope == AddressScope::OneMore)) hit(*e);
      break;
  }
  return out;
}

std::vector<PrefixHit> LookupEngine::RoutesByOrigin(uint32_t asn, uint8_t family) const {
  std::vector<PrefixHit> out;
  std::string_view type = family == 4 ? "route" : "route6";
  std::string name = "as" + std::to_string(asn);
  for (const auto& e : inverse_.Find("origin", name)) {
    if (e.object->Type() != type) continue;
    auto net = PrefixOf(*e.object);
    if (net && net->Addr.Family == family) out.push_back({e.object, *net});
  }
  auto key = [](const PrefixHit& h) { return std::make_pair(h.net.Addr.Bytes, h.net.Bits); };
  std::sort(out.begin(), out.end(),
            [&](const PrefixHit& a, const PrefixHit& b) { return key(a) < key(b); });
  out.erase(std::unique(out.begin(), out.end(),
                        [&](const PrefixHit& a, const PrefixHit& b) { return key(a) == key(b); }),
            out.end());
  return out;
}

const RegObject* LookupEngine::FindSet(std::string_view name) const {
  for (std::string_view type : {"as-set", "route-set"}) {
    auto found = ByKey(name, type);
    if (!found.empty()) return found.front();
  }
  return nullptr;
}

SetExpansion LookupEngine::Expand(const RegObject& set, bool recursive, unsigned depthLimit) const {
  return ExpandSet(
      set, recursive, [this](std::string_view n) { return FindSet(n); }, inverse_, depthLimit);
}

size_t LookupEngine::IndexBytes() const {
  size_t n = arena_.BytesUsed() + names_.capacity() * sizeof(void*) + inverse_.Bytes() +
             vrps_.Size() * (sizeof(Vrp) + 24);
  for (const auto& ai : address_)
    n += ai.tree.Size() * sizeof(PrefixTree::Entry) + ai.objects.capacity() * sizeof(void*);
  return n;
}

void LookupUpdate(const EventParams& params) {
  auto args = EventArgs<std::shared_ptr<const Registry>>("RegistryUpdate", "Look-up", params);
  if (!args) return;
  std::shared_ptr<const Registry> registry = std::get<0>(*args);
  loadEngine.Keep(Derive<std::shared_ptr<const LookupEngine>>(
      [registry] {
        auto start = std::chrono::steady_clock::now();
        // The ROA set of the same load, compiled meanwhile: taken once the registry's indexes
        // are built.
        auto engine = LookupEngine::Build(registry, CurrentRoaEntries);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        log::Info("Look-up indexes built", {{"ms", ms}, {"bytes", engine->IndexBytes()}});
        NoteDerivedSize("bytes", engine->IndexBytes());
        return std::shared_ptr<const LookupEngine>(std::move(engine));
      },
      [](const std::shared_ptr<const LookupEngine>& engine) {
        loadEngine.Forget();
        PublishLookup(engine);
      }));
}

}  // namespace morvane
