/*
 * Builds the look-up engine of a registry, with its objects indexed by name, by address and by the
 * values they refer to, next to the ROA entries, and answers queries from it. A registry update
 * starts LookupUpdate, which patches the published engine when an incremental reload says what
 * changed, and otherwise builds a new one. A patch that does not fit its base yields no engine,
 * and the whole build takes over. The finished engine replaces the published one in a single step,
 * so a reader works on the engine it took, with the registry that engine holds.
 */
#include "lookup/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "server/load_status.hpp"
#include "server/pending_load.hpp"

namespace morvane {

namespace {

Published<LookupEngine> current;
// The engine of the load in progress, for the sets built from it.
LoadResult<std::shared_ptr<const LookupEngine>> loadEngine;

// The order of the names list: by name without regard to ASCII case, then by path. Function
// objects, which the sorts inline, unlike pointers to functions.
constexpr auto nameLess = [](const RegObject* a, const RegObject* b) {
  // The path breaks ties between objects of one name, which makes the order strict, as the
  // patching of the list needs. Since the name leads, ByKey can still search by name alone.
  int c = CompareFold(a->Name, b->Name);
  return c != 0 ? c < 0 : a->Ref < b->Ref;
};
constexpr auto refLess = [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; };

uint8_t familyOf(std::string_view addressType) {
  // Anything but inetnum and route counts as IPv6, so only address types may be passed.
  return addressType == "inetnum" || addressType == "route" ? 4 : 6;
}

// The prefix of an address object when it is of `family`.
std::optional<IPNet> usablePrefix(const RegObject& o, uint8_t family) {
  auto net = LookupEngine::PrefixOf(o);
  // A tree holds one family, so an IPv6 prefix in an inetnum is as unusable as one that does not
  // parse.
  if (!net || net->Addr.Family != family) return std::nullopt;
  return net;
}

// The source of `o` in upper case, in `out`; false when it has none.
bool upperSource(const RegObject& o, std::string& out) {
  std::string_view src = LookupEngine::SourceOf(o);
  if (src.empty()) return false;
  out.assign(src);
  // Only ASCII letters change, by the fixed distance between the cases: a is 97 and becomes 65, A.
  // Other bytes stay, so the result does not depend on the locale.
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return true;
}

// The attributes of inverse look-ups: the fixed ones and those that name other objects in the
// schema of `r`, but not source: every object has one, and -s selects by it.
std::vector<std::string_view> inverseAttributes(const Registry& r) {
  std::vector<std::string_view> attributes(std::begin(LookupEngine::kInverseAttributes),
                                           std::end(LookupEngine::kInverseAttributes));
  // Several schemas can name the same attribute; the search through the list keeps it from being
  // indexed twice.
  for (const auto& [sname, schema] : r.Schema)
    for (const auto& [aname, as] : schema->Attributes)
      if (!as.Relations.empty() && aname != "source" &&
          std::find(attributes.begin(), attributes.end(), aname) == attributes.end())
        attributes.push_back(aname);
  return attributes;
}

void noteUnparsed(size_t count) {
  if (count > 0)
    log::Warn("Address objects without a usable prefix left out of address look-ups",
              {{"count", count}});
}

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
  // No list and an empty list differ: without vrps takeRoa returns at once, while an empty list
  // gives an engine that is ready and holds no entries.
  if (vrps) {
    entries.emplace();
    entries->vrps = std::move(*vrps);
    entries->excludedJSON = std::move(roaExcluded);
  }
  // The function moves the entries out, so it is good for one call, which is what the other Build
  // makes.
  auto e = Build(std::move(reg), [&]() -> std::optional<RoaEntries> { return std::move(entries); });
  // This has to follow the build, because takeRoa sets roaSource_ from the entries, whose
  // compilation was not filled in here.
  e->roaSource_ = std::move(roa);
  return e;
}

std::shared_ptr<LookupEngine> LookupEngine::Build(
    std::shared_ptr<const Registry> reg, const std::function<std::optional<RoaEntries>()>& roa) {
  auto e = std::make_shared<LookupEngine>();
  e->reg_ = std::move(reg);
  // The three indexes of the registry are built side by side; the ROA entries are taken only
  // then, so that their compilation runs meanwhile.
  RunSideBySide(3, [&](size_t part) {
    // Each part writes members of its own: names and source counts, addresses and unparsed_, the
    // inverse index. That is why no lock is needed; a part that wrote another's member would race
    // with it.
    if (part == 0) return e->indexNames();
    if (part == 1) return e->indexAddresses();
    e->indexInverse();
  });
  e->takeRoa(roa(), nullptr);
  noteUnparsed(e->unparsed_);
  return e;
}

std::shared_ptr<LookupEngine> LookupEngine::Patch(
    const LookupEngine& base, std::shared_ptr<const Registry> reg, const RegistryDelta& delta,
    const std::function<std::optional<RoaEntries>(const void* const (&unless)[2])>& roa) {
  // A delta means something only against the very registry it was made from, so the registries are
  // compared by address.
  if (delta.base != base.reg_.get()) return nullptr;
  auto e = std::make_shared<LookupEngine>();
  e->reg_ = std::move(reg);
  // Plain bools, one for each part, can be written from different threads; the packed bits of a
  // vector of bool could not.
  bool patched[3] = {};
  auto part = [&](size_t p) {
    if (p == 0) patched[p] = e->patchNames(base, delta);
    if (p == 1) patched[p] = e->patchAddresses(base, delta);
    if (p == 2) patched[p] = e->patchInverse(base, delta);
  };
  // A change of a few objects is patched in less time than a thread takes to start.
  if (delta.removed.size() + delta.added.size() < 256)
    for (size_t p = 0; p < 3; ++p) part(p);
  else
    RunSideBySide(3, part);
  // One failed part discards the new engine. The base is only read, so it goes on serving either
  // way.
  if (!patched[0] || !patched[1] || !patched[2]) return nullptr;
  // These pointers tell the source of the ROA entries which families the base already has, so that
  // it can leave those out and takeRoa can reuse their tables.
  const void* const had[2] = {base.roaFamilies_[0].get(), base.roaFamilies_[1].get()};
  e->takeRoa(roa(had), &base);
  noteUnparsed(e->unparsed_);
  return e;
}

void LookupEngine::takeRoa(std::optional<RoaEntries> entries, const LookupEngine* base) {
  if (!entries) return;
  roaReady_ = true;
  roaSource_ = std::move(entries->compilation);
  roaExcluded_ = std::move(entries->excludedJSON);
  std::vector<Vrp> of[2];
  // Slot 0 is IPv4 and slot 1 is IPv6, in vrps_ and roaFamilies_ alike.
  for (Vrp& v : entries->vrps) of[v.net.Addr.Family == 4 ? 0 : 1].push_back(v);
  for (int f = 0; f < 2; ++f) {
    roaFamilies_[f] = std::move(entries->families[f]);
    // Left out: the family's entries are those of the engine before.
    if (!entries->fresh[f] && base && base->roaReady_) {
      // The table is shared with the base and not copied, so an unchanged family costs a pointer.
      vrps_[f] = base->vrps_[f];
      continue;
    }
    auto table = std::make_shared<VrpTable>();
    table->Build(std::move(of[f]));
    vrps_[f] = std::move(table);
  }
}

void LookupEngine::indexNames() {
  const Registry& r = *reg_;
  std::map<std::string, size_t> sources;
  std::string source;
  size_t count = 0;
  // Schema objects are counted here but skipped below, so the reservation may be too large but not
  // too small.
  for (const auto& [tname, type] : r.Types) count += type->Objects.size();
  std::vector<const RegObject*> names;
  names.reserve(count);
  for (const auto& [tname, type] : r.Types) {
    // patchNames leaves out schema objects too. The two must agree, or a patch would look for
    // objects that were never listed and the source counts would drift.
    if (tname == "schema") continue;
    for (const auto& [oname, o] : type->Objects) {
      names.push_back(o);
      if (upperSource(*o, source)) ++sources[source];
    }
  }
  SortSideBySide(names.begin(), names.end(), nameLess);
  names_ = ChunkedList<const RegObject*>(std::move(names));
  // The map hands the sources over in sorted order, so the list of sources comes out sorted after
  // a build and after a patch.
  sourceCounts_.assign(sources.begin(), sources.end());
  noteSources();
}

bool LookupEngine::patchNames(const LookupEngine& base, const RegistryDelta& delta) {
  auto named = [](const std::vector<const RegObject*>& objects) {
    std::vector<const RegObject*> out;
    for (const RegObject* o : objects)
      if (o->Type() != "schema") out.push_back(o);
    std::sort(out.begin(), out.end(), nameLess);
    return out;
  };
  const std::vector<const RegObject*> removed = named(delta.removed), added = named(delta.added);
  // Removed objects are found by pointer, so the delta must hold the base registry's own objects.
  // One that is not in the list makes the patch fail.
  auto names = base.names_.Patched(removed, added, nameLess);
  if (!names) return false;
  names_ = std::move(*names);
  std::map<std::string, size_t> sources(base.sourceCounts_.begin(), base.sourceCounts_.end());
  std::string source;
  for (const RegObject* o : removed) {
    if (!upperSource(*o, source)) continue;
    auto it = sources.find(source);
    if (it == sources.end()) return false;
    // A source stays listed until its last object goes: with 3 objects of which 3 are removed, the
    // count reaches 0 and the name is dropped. If the same delta adds one back, the loop below
    // enters it anew with 1.
    if (--it->second == 0) sources.erase(it);
  }
  for (const RegObject* o : added)
    if (upperSource(*o, source)) ++sources[source];
  sourceCounts_.assign(sources.begin(), sources.end());
  noteSources();
  return true;
}

void LookupEngine::noteSources() {
  sources_.clear();
  for (const auto& [source, count] : sourceCounts_) sources_.push_back(source);
}

void LookupEngine::indexAddresses() {
  const Registry& r = *reg_;
  for (std::string_view tname : kAddressTypes) {
    // A type without objects gets its empty tree as well: patchAddresses goes through the base's
    // entries, so a type missing there could never receive its first object. The reference is good
    // only until the next emplace_back.
    AddressIndex& ai = address_.emplace_back();
    ai.type = tname;
    ai.tree = PrefixTree<const RegObject*>(familyOf(tname));
    const RegType* type = r.FindType(tname);
    if (!type) continue;
    std::vector<const RegObject*> objects;
    for (const auto& [oname, o] : type->Objects) objects.push_back(o);
    // Objects enter the tree in path order, the same order patchAddresses hands to the tree's
    // Patched, so that objects sharing a prefix are ordered alike after a build and a patch.
    std::sort(objects.begin(), objects.end(), refLess);
    for (const RegObject* o : objects) {
      if (auto net = usablePrefix(*o, ai.tree.Family()))
        ai.tree.Add(*net, o);
      else
        ++unparsed_;
    }
    ai.tree.Finish();
  }
}

bool LookupEngine::patchAddresses(const LookupEngine& base, const RegistryDelta& delta) {
  using Entry = PrefixTree<const RegObject*>::Entry;
  // The count covers all address types together, so it starts from the base's total and is carried
  // through the loop; unparsed_ is set only once every tree has succeeded.
  size_t unparsed = base.unparsed_;
  for (const AddressIndex& was : base.address_) {
    AddressIndex& ai = address_.emplace_back();
    ai.type = was.type;
    std::vector<Entry> removed, added;
    for (const RegObject* o : delta.removed) {
      if (o->Type() != was.type) continue;
      if (auto net = usablePrefix(*o, was.tree.Family()))
        removed.push_back(PrefixTree<const RegObject*>::EntryOf(*net, o));
      else if (unparsed-- == 0)
        return false;
    }
    for (const RegObject* o : delta.added) {
      if (o->Type() != was.type) continue;
      if (auto net = usablePrefix(*o, was.tree.Family()))
        added.push_back(PrefixTree<const RegObject*>::EntryOf(*net, o));
      else
        ++unparsed;
    }
    if (removed.empty() && added.empty()) {
      ai.tree = was.tree;
      continue;
    }
    auto tree = was.tree.Patched(std::move(removed), std::move(added), refLess);
    if (!tree) return false;
    ai.tree = std::move(*tree);
  }
  unparsed_ = unparsed;
  return true;
}

void LookupEngine::indexInverse() {
  inverse_.Build(*reg_, inverseAttributes(*reg_));
}

bool LookupEngine::patchInverse(const LookupEngine& base, const RegistryDelta& delta) {
  // The attributes are taken from the new registry, since a reload may have changed a schema and
  // with it which attributes refer to objects.
  auto index = base.inverse_.Patched(*base.reg_, delta.removed, *reg_, delta.added,
                                     inverseAttributes(*reg_));
  if (!index) return false;
  inverse_ = std::move(*index);
  return true;
}

std::vector<const RegObject*> LookupEngine::ByKey(std::string_view key,
                                                  std::string_view type) const {
  // Names equal but for case lie side by side in the list, so the search finds the first and the
  // loop runs to the last. The matches come out in path order, and an empty type lets all of them
  // through.
  auto it =
      names_.PartitionPoint([&](const RegObject* o) { return CompareFold(o->Name, key) < 0; });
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
  // A type without an index, or a query of the other family, gives an empty answer and not an
  // error.
  if (!ai || ai->tree.Family() != q.Addr.Family) return out;
  auto hit = [&](const PrefixTree<const RegObject*>::Entry& e) {
    out.push_back({e.id, ai->tree.NetOf(e)});
  };
  switch (scope) {
    case AddressScope::Exact:
      for (const auto* e : ai->tree.Exact(q)) hit(*e);
      break;
    case AddressScope::MostSpecific:
    case AddressScope::OneLess: {
      auto covering = ai->tree.Covering(q, scope == AddressScope::MostSpecific);
      for (const auto* e : covering) {
        // The longest prefixes come first and several objects can share one, so the loop takes the
        // whole leading group and stops at the first shorter length.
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
      // OneMore asks for the nearest level below the query, AllMore for everything inside it.
      for (const auto* e : ai->tree.Inside(q, scope == AddressScope::OneMore)) hit(*e);
      break;
  }
  return out;
}

std::vector<PrefixHit> LookupEngine::RoutesByOrigin(uint32_t asn, uint8_t family) const {
  std::vector<PrefixHit> out;
  std::string_view type = family == 4 ? "route" : "route6";
  // The key is written in lower case: 64512 is looked up as as64512.
  std::string name = "as" + std::to_string(asn);
  for (const auto& e : inverse_.Find("origin", name)) {
    if (e.object->Type() != type) continue;
    auto net = PrefixOf(*e.object);
    if (net && net->Addr.Family == family) out.push_back({e.object, *net});
  }
  auto key = [](const PrefixHit& h) { return std::make_pair(h.net.Addr.Bytes, h.net.Bits); };
  std::sort(out.begin(), out.end(),
            [&](const PrefixHit& a, const PrefixHit& b) { return key(a) < key(b); });
  // Dropping repeats needs equal prefixes next to each other, hence the sort before it. Of several
  // objects with one prefix a single hit remains, and which one is not fixed, because std::sort
  // does not keep the order of equals.
  out.erase(std::unique(out.begin(), out.end(),
                        [&](const PrefixHit& a, const PrefixHit& b) { return key(a) == key(b); }),
            out.end());
  return out;
}

const RegObject* LookupEngine::FindSet(std::string_view name) const {
  // An as-set wins over a route-set of the same name; within a type the first by path is taken.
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
  size_t n = names_.Bytes() + inverse_.Bytes() +
             (vrps_[0]->Size() + vrps_[1]->Size()) * (sizeof(Vrp) + 24);
  for (const auto& ai : address_) n += ai.tree.Bytes();
  return n;
}

namespace {

// The engine of `registry`: patched from `base` when the registry was made from base's by an
// incremental reload (`delta`), built whole otherwise.
std::shared_ptr<const LookupEngine> makeEngine(std::shared_ptr<const Registry> registry,
                                               const std::shared_ptr<const LookupEngine>& base,
                                               const std::shared_ptr<const RegistryDelta>& delta) {
  auto start = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  std::shared_ptr<LookupEngine> engine;
  // A base made from another registry is passed over without a warning and leads to a whole build;
  // the warning below is for a patch that was tried and failed.
  if (base && delta && delta->base == &base->Reg()) {
    // The indexes are patched first; the ROA set of the load, compiled meanwhile, may still
    // be waited for then.
    int64_t indexedUs = 0;
    // The registry is copied here and not moved, because a failed patch leaves it to the whole
    // build below.
    engine = LookupEngine::Patch(*base, registry, *delta, [&](const void* const(&unless)[2]) {
      indexedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      return CurrentRoaEntries(unless);
    });
    if (engine)
      log::Info("Look-up indexes patched", {{"ms", since()},
                                            {"indexes_us", indexedUs},
                                            {"bytes", engine->IndexBytes()},
                                            {"removed", delta->removed.size()},
                                            {"added", delta->added.size()}});
    else
      log::Warn("Look-up indexes could not be patched, built whole", {});
  }
  if (!engine) {
    // The ROA set of the same load, compiled meanwhile: taken once the registry's indexes
    // are built.
    engine = LookupEngine::Build(std::move(registry), [] { return CurrentRoaEntries(); });
    log::Info("Look-up indexes built", {{"ms", since()}, {"bytes", engine->IndexBytes()}});
  }
  NoteDerivedSize("bytes", engine->IndexBytes());
  return engine;
}

}  // namespace

void LookupUpdate(const EventParams& params) {
  auto args = EventArgs<std::shared_ptr<const Registry>>("RegistryUpdate", "Look-up", params);
  if (!args) return;
  std::shared_ptr<const Registry> registry = std::get<0>(*args);
  // What an incremental reload changed, and the engine of the registry it started from, which
  // is the one published until this load publishes its own.
  std::shared_ptr<const RegistryDelta> delta = registry->Delta;
  // A load that was not incremental carries no delta, so there is no base either and makeEngine
  // builds whole.
  std::shared_ptr<const LookupEngine> base = delta ? CurrentLookup() : nullptr;
  // The result is kept while it is being made, so that LoadLookup can hand this load's engine to
  // the sets built from it before readers see it.
  loadEngine.Keep(Derive<std::shared_ptr<const LookupEngine>>(
      [registry, base, delta]() mutable {
        auto engine = makeEngine(std::move(registry), base, delta);
        // The engine before is released with the load's publication, not with this build.
        base.reset();
        delta.reset();
        return engine;
      },
      [](const std::shared_ptr<const LookupEngine>& engine) {
        // From here on the engine is reached through the published pointer, so the load's own hold
        // on it is given up.
        loadEngine.Forget();
        PublishLookup(engine);
      }));
}

}  // namespace morvane
