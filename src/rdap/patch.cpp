// The RDAP index of a registry made by an incremental reload, patched from the index of the
// registry it was made from: the keys and items of the objects the reload removed are taken
// out, those of the objects it added put in, and every chunk of keys and generation of items
// that neither touches is shared with the index before.
#include <algorithm>
#include <set>

#include "platform/text.hpp"
#include "platform/timetext.hpp"
#include "rdap/index.hpp"

namespace morvane {

namespace {

// The handle and fn lists are keyed by lowered text, so a removed object's handle and name go
// through here before they are looked up.
std::string lowered(std::string_view s) {
  std::string out;
  LowerAscii(s, out);
  return out;
}

// Needs delta.types in ascending order, since it is a binary search; a type missing from it leaves
// that part of the index as it was in base.
bool hasType(const RegistryDelta& delta, std::string_view type) {
  return std::binary_search(delta.types.begin(), delta.types.end(), type);
}

// These four types share one item list and its two key lists, by handle and by name; patchEntities
// passes over objects of other types.
bool isEntity(const RegObject& o) {
  const std::string_view type = o.Type();
  return type == "person" || type == "role" || type == "organisation" || type == "mntner";
}

// Counts items that have lost their keys but still sit in a shared generation. A patch that adds 2
// items and drops 3 takes a list from total 100 and live 100 to total 102 and live 99, so 3 are
// dead.
template <typename T>
size_t dead(const T& items) {
  return items.total - items.live;
}

}  // namespace

// Tries the cheap way first and falls back to a full Build when the delta starts from another
// registry or patch refuses.
std::shared_ptr<const RdapIndex> RdapIndex::Patch(
    const RdapIndex& base, std::shared_ptr<const Registry> registry, const RegistryDelta& delta,
    const std::function<std::shared_ptr<const LookupEngine>()>& engine) {
  // Compared by address, because the objects in delta.removed are later matched by pointer with
  // those the items of base hold.
  if (delta.base != &base.Reg()) return Build(std::move(registry), engine);
  auto ix = std::make_shared<RdapIndex>();
  ix->reg_ = registry.get();
  ix->built_ = WallTime::Now().UnixSeconds();
  // Called once patch has passed its limits. An engine that is missing or made for another
  // registry object is replaced by one built here, so that engine_ and reg_ speak of the same
  // objects.
  if (ix->patch(base, delta, [&] {
        auto made = engine();
        if (!made || &made->Reg() != registry.get())
          made = LookupEngine::Build(registry, std::nullopt);
        return made;
      }))
    return ix;
  std::shared_ptr<const LookupEngine> made = std::move(ix->engine_);
  return Build(std::move(registry), [&] { return made ? made : engine(); });
}

// Returns false, before it has written a member, when a full build is the better choice. After
// that the order matters: name servers need the domain ids patchDomains reports, and the bootstrap
// steps need the new engine_ and the patched domains_.
bool RdapIndex::patch(const RdapIndex& base, const RegistryDelta& delta,
                      const std::function<std::shared_ptr<const LookupEngine>()>& engine) {
  const size_t live = base.domains_.live + base.nameservers_.live + base.entities_.live;
  const size_t left = dead(base.domains_) + dead(base.nameservers_) + dead(base.entities_);
  const size_t changed = delta.removed.size() + delta.added.size();
  // Three limits: how many patches are stacked up, how many dead items are carried along, and how
  // large this change is. The last two are a share of the live items but never below
  // kMinPatchItems, since for a small index the share would round down to almost nothing.
  if (base.texts_.size() >= kMaxGenerations || left > std::max(live / kDeadShare, kMinPatchItems) ||
      changed > std::max(live / kPatchShare, kMinPatchItems))
    return false;
  texts_ = base.texts_;
  // Each patch appends one arena to those of base, which is why the size of texts_ can stand for
  // the number of generations in the limit above.
  texts_.push_back(std::make_shared<Arena>());
  domains_ = base.domains_;
  nameservers_ = base.nameservers_;
  entities_ = base.entities_;
  domainKeys_ = base.domainKeys_;
  nameserverKeys_ = base.nameserverKeys_;
  handleKeys_ = base.handleKeys_;
  fnKeys_ = base.fnKeys_;
  patchEntities(delta);
  std::vector<uint32_t> removed, added;
  // Fills removed and added with ids of domain items, which the name server and DNS bootstrap
  // steps below take as their input.
  patchDomains(delta, removed, added);
  patchNameServers(removed, added);
  asBlocks_ = base.asBlocks_;
  // A change of aut-num objects counts here only while there are no as-blocks. Worked out before
  // asBlocks_ is cleared, so it looks at the blocks of base.
  const bool asn = hasType(delta, "as-block") || (asBlocks_.empty() && hasType(delta, "aut-num"));
  // Blocks are not patched one by one: a single changed block has the whole list made again from
  // the new registry.
  if (hasType(delta, "as-block")) {
    asBlocks_.clear();
    addAsBlocks();
  }
  // Has to be set before the loop below, as patchAddressBootstrap asks engine_ what the new
  // registry holds.
  engine_ = engine();
  for (size_t family : {0, 1}) {
    bootNets_[family] = base.bootNets_[family];
    if (hasType(delta, kBootstrapTypes[family])) patchAddressBootstrap(family, delta);
  }
  bootZones_ = base.bootZones_;
  patchDnsBootstrap(removed, added);
  // With asn set, the list of base is not carried over, and renderBootstrap gets the same flag.
  if (!asn) bootAsn_ = base.bootAsn_;
  renderBootstrap(asn);
  return true;
}

// Finds the keys of removed entities through their handles, appends the added ones as one new
// generation, and then patches both key lists in a single step each. Items of removed entities
// stay where they are; without keys they can no longer be found.
void RdapIndex::patchEntities(const RegistryDelta& delta) {
  std::vector<Key> dropHandles, dropNames, addHandles, addNames;
  for (const RegObject* o : delta.removed) {
    if (!isEntity(*o)) continue;
    const Key* found = nullptr;
    handleKeys_.ForEachEqual(lowered(o->Name), [&](const Key& k) {
      // Entities of different types may share a handle, so the key is taken by object and not by
      // text. The callback returns true to go on to the next equal key.
      if (entities_[k.at].object == o) found = &k;
      return found == nullptr;
    });
    // An object without a key is skipped, which keeps dropHandles.size() equal to the number of
    // items that really leave.
    if (!found) continue;
    dropHandles.push_back(*found);
    fnKeys_.ForEachEqual(lowered(RdapEntityName(*o)), [&](const Key& k) {
      // Many entities can have the same name; the item id picks the key that belongs to the handle
      // found above.
      if (k.at != found->at) return true;
      dropNames.push_back(k);
      return false;
    });
  }
  auto items = std::make_shared<std::vector<RdapEntity>>();
  for (const RegObject* o : delta.added)
    if (isEntity(*o)) items->push_back({.handle = o->Name, .fn = RdapEntityName(*o), .object = o});
  // In the order of their handles, as every generation.
  std::sort(items->begin(), items->end(),
            [](const RdapEntity& a, const RdapEntity& b) { return handleLess(a, b); });
  // Read before the new generation goes in, so that the i-th new item has the id first + i: with
  // first at 500, three items get 500, 501 and 502.
  const uint32_t first = entities_.NextId(0);
  if (!items->empty()) entities_.generations.push_back(items);
  for (uint32_t i = 0; i < items->size(); ++i) {
    const RdapEntity& e = (*items)[i];
    const size_t rank = entityRank(*e.object);
    addHandles.push_back(Key::Of(loweredKey(e.handle), first + i, rank));
    addNames.push_back(Key::Of(loweredKey(e.fn), first + i, rank));
  }
  // Each dropped handle stands for one entity. The total never shrinks, and its distance from live
  // is what the dead-item limit of a later patch measures.
  entities_.live = entities_.live + items->size() - dropHandles.size();
  entities_.total += items->size();
  auto less = [this](const Key& a, const Key& b) { return entityLess(a, b); };
  for (auto* list : {&dropHandles, &dropNames, &addHandles, &addNames})
    std::sort(list->begin(), list->end(), less);
  handleKeys_.sorted = handleKeys_.sorted.Patched(dropHandles, addHandles, less);
  fnKeys_.sorted = fnKeys_.sorted.Patched(dropNames, addNames, less);
}

// One object can yield several zones, and each zone is an item with its own id and key. The ids
// that go and come are also handed back through removed and added.
void RdapIndex::patchDomains(const RegistryDelta& delta, std::vector<uint32_t>& removed,
                             std::vector<uint32_t>& added) {
  std::vector<Key> drop, add;
  for (const RegObject* o : delta.removed) {
    for (const std::string& zone : zonesOf(*o)) {
      domainKeys_.ForEachEqual(zone, [&](const Key& k) {
        // Another object may delegate the same zone; its key stays, and the search goes on to the
        // next equal one.
        if (domains_[k.at].object != o) return true;
        drop.push_back(k);
        // The id still resolves through domains_ after this, because the item stays in its
        // generation; patchNameServers relies on that to read the hosts of a removed domain.
        removed.push_back(k.at);
        return false;
      });
    }
  }
  auto items = std::make_shared<std::vector<RdapDomain>>();
  for (const RegObject* o : delta.added)
    for (std::string& zone : zonesOf(*o)) items->push_back(domainOf(std::move(zone), *o));
  const uint32_t first = domains_.NextId(0);
  if (!items->empty()) domains_.generations.push_back(items);
  for (uint32_t i = 0; i < items->size(); ++i) {
    const std::string& name = (*items)[i].name;
    add.push_back(Key::Of(name, first + i));
    added.push_back(first + i);
  }
  domains_.live = domains_.live + items->size() - drop.size();
  domains_.total += items->size();
  auto less = [this](const Key& a, const Key& b) { return domainLess(a, b); };
  std::sort(drop.begin(), drop.end(), less);
  std::sort(add.begin(), add.end(), less);
  domainKeys_.sorted = domainKeys_.sorted.Patched(drop, add, less);
}

// Remakes each name server that a removed or added domain names. If a host served a and b, and b
// goes while c comes, its old key is dropped and a new item is built from a and c.
void RdapIndex::patchNameServers(const std::vector<uint32_t>& removed,
                                 const std::vector<uint32_t>& added) {
  // The set gives each name once and in order, and the new items and their keys follow that order.
  std::set<std::string> names;
  for (const auto* ids : {&removed, &added})
    for (uint32_t id : *ids)
      for (const RdapHost& h : domains_[id].nameservers) names.insert(h.name);
  // Items are shared between the indexes and not copied, so the domain pointers held by an old
  // name server item can be compared by address.
  std::set<const RdapDomain*> gone;
  for (uint32_t id : removed) gone.insert(&domains_[id]);
  // The delegations of a name server in the order of the domains' keys.
  auto order = [](const RdapDomain* a, const RdapDomain* b) {
    return a->name != b->name ? a->name < b->name : a->object->Ref < b->object->Ref;
  };
  std::vector<Key> drop, add;
  auto items = std::make_shared<std::vector<RdapNameServer>>();
  items->reserve(names.size());
  const uint32_t first = nameservers_.NextId(0);
  for (const std::string& name : names) {
    std::vector<const RdapDomain*> domains;
    if (const Key* old = nameserverKeys_.Find(name)) {
      // The old key goes even when delegations remain, since the generation it points into is
      // shared with base and the item cannot be changed in place.
      drop.push_back(*old);
      for (const RdapDomain* d : nameservers_[old->at].domains)
        if (!gone.count(d)) domains.push_back(d);
    }
    // A domain enters the list once even if it names the host twice; the loop over its hosts
    // further down then adds each of those entries.
    for (uint32_t id : added) {
      const RdapDomain& d = domains_[id];
      if (std::any_of(d.nameservers.begin(), d.nameservers.end(),
                      [&](const RdapHost& h) { return h.name == name; }))
        domains.push_back(&d);
    }
    // No domain names this host any more, so its old key is dropped and nothing takes its place.
    if (domains.empty()) continue;
    std::sort(domains.begin(), domains.end(), order);
    RdapNameServer& ns = items->emplace_back();
    for (const RdapDomain* d : domains)
      for (const RdapHost& h : d->nameservers)
        if (h.name == name) addDelegation(ns, h, *d);
  }
  if (!items->empty()) nameservers_.generations.push_back(items);
  for (uint32_t i = 0; i < items->size(); ++i) {
    // The key is made from the name inside the item, which outlives this call, and not from the
    // local set.
    const std::string& placed = (*items)[i].host.name;
    add.push_back(Key::Of(placed, first + i));
  }
  nameservers_.live = nameservers_.live + items->size() - drop.size();
  nameservers_.total += items->size();
  std::sort(drop.begin(), drop.end(), numberLess);
  nameserverKeys_.sorted = nameserverKeys_.sorted.Patched(drop, add, numberLess);
}

// Keeps nets, the sorted prefixes without a parent, right in three steps: take out all candidates,
// put back those that are top level in the new registry, then remove what an added prefix now
// covers. Removing a /8 that held two /16 makes both of them candidates, and they take its place.
void RdapIndex::patchAddressBootstrap(size_t family, const RegistryDelta& delta) {
  const std::string_view type = kBootstrapTypes[family];
  std::vector<std::pair<IPAddr, uint8_t>>& nets = bootNets_[family];
  auto has = [&](const std::pair<IPAddr, uint8_t>& n) {
    return std::binary_search(nets.begin(), nets.end(), n, netLess);
  };
  // The prefixes whose place may have changed: those of the objects removed and added, and
  // inside a removed one that no other covered, and that is gone, the objects it covered.
  std::vector<IPNet> candidates, addedNets;
  for (const RegObject* o : delta.removed) {
    if (o->Type() != type) continue;
    auto net = LookupEngine::PrefixOf(*o);
    // A prefix of length 0 would cover the whole family, so it is kept out of the list here and
    // among the added ones.
    if (!net || net->Bits == 0) continue;
    candidates.push_back(*net);
    // What it covered stays covered while an object of the same prefix is there.
    if (!has({net->Addr, net->Bits})) continue;
    if (!engine_->ByPrefix(*net, AddressScope::Exact, type).empty()) continue;
    // One level down is enough, since deeper prefixes stay covered by these. engine_ already holds
    // the new registry, so a level that was removed in the same reload is not among the hits.
    for (const PrefixHit& h : engine_->ByPrefix(*net, AddressScope::OneMore, type))
      candidates.push_back(h.net);
  }
  for (const IPNet& n : candidates) {
    auto it = std::lower_bound(nets.begin(), nets.end(), std::pair{n.Addr, n.Bits}, netLess);
    if (it != nets.end() && it->first == n.Addr && it->second == n.Bits) nets.erase(it);
  }
  for (const RegObject* o : delta.added) {
    if (o->Type() != type) continue;
    auto net = LookupEngine::PrefixOf(*o);
    if (net && net->Bits != 0) {
      candidates.push_back(*net);
      addedNets.push_back(*net);
    }
  }
  for (const IPNet& n : candidates) {
    // The first test also catches a prefix that is among the candidates twice, for instance
    // removed and added again.
    if (has({n.Addr, n.Bits}) || !topLevelNet(*engine_, n, type)) continue;
    if (engine_->ByPrefix(n, AddressScope::Exact, type).empty()) continue;
    // Inserted at its sorted place, because has() and the searches above are binary.
    nets.insert(std::lower_bound(nets.begin(), nets.end(), std::pair{n.Addr, n.Bits}, netLess),
                {n.Addr, n.Bits});
  }
  // What an added prefix without a parent covers has one now.
  for (const IPNet& n : addedNets) {
    if (!has({n.Addr, n.Bits})) continue;
    // Named apart: clang before 16 does not let a lambda capture a structured binding.
    const auto range = RdapRange(n);
    const IPAddr &lo = range.first, &hi = range.second;
    // An added /8 drops a listed /16 whose address lies between lo and hi, as 16 > 8. The /8
    // itself stays, because 8 > 8 is false.
    nets.erase(std::remove_if(nets.begin(), nets.end(),
                              [&](const std::pair<IPAddr, uint8_t>& e) {
                                return e.first.Family == n.Addr.Family && e.second > n.Bits &&
                                       lo.Bytes <= e.first.Bytes && e.first.Bytes <= hi.Bytes;
                              }),
               nets.end());
  }
}

// bootZones_ holds domain ids ordered by name and then by object Ref. Erasing keeps that order and
// each insertion goes to its place, so no full sort is needed.
void RdapIndex::patchDnsBootstrap(const std::vector<uint32_t>& removed,
                                  const std::vector<uint32_t>& added) {
  std::set<uint32_t> gone(removed.begin(), removed.end());
  std::erase_if(bootZones_, [&](uint32_t at) { return gone.count(at) > 0; });
  auto less = [this](uint32_t a, uint32_t b) {
    const RdapDomain &x = domains_[a], &y = domains_[b];
    return x.name != y.name ? x.name < y.name : x.object->Ref < y.object->Ref;
  };
  for (uint32_t id : added)
    if (isBootstrapZone(domains_[id]))
      bootZones_.insert(std::lower_bound(bootZones_.begin(), bootZones_.end(), id, less), id);
}

}  // namespace morvane
