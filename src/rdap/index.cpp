/*
 * Turns one loaded registry into sorted key lists and numbered items, and answers exact, prefix
 * and wildcard look-ups from them. A build collects domains and then name servers on one side,
 * entities on the other, then the as-blocks. After that it takes the look-up engine and works out
 * the bootstrap lists, which need all of the rest. Items and keys hold views and pointers into the
 * registry, the arenas and earlier items, so a collection must be in its final place before
 * anything points into it. On a registry update the index is patched or built, then published for
 * readers to pick up.
 */
#include "rdap/index.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "dns/builder.hpp"
#include "platform/asn.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/published.hpp"
#include "platform/text.hpp"
#include "platform/timetext.hpp"
#include "server/load_status.hpp"
#include "server/pending_load.hpp"

namespace morvane {

namespace {

// Replaced by the publishing step of RdapUpdate and read through load(), so a reader holding the
// previous index keeps it until it lets go.
Published<RdapIndex> current;

std::string lowered(std::string_view s) {
  std::string out;
  LowerAscii(s, out);
  return out;
}

// Stored name server names and the names looked up both pass through here, so they agree in form.
// One trailing dot is dropped: "NS1.Example.NET." becomes "ns1.example.net".
std::string hostName(std::string_view text) {
  std::string h = lowered(text);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// An nserver value: exactly a host, one blank and an address gives glue, as the root zone
// reads it; any other value is taken whole as the host name.
void addNameServer(RdapDomain& d, std::string_view value) {
  const size_t blank = value.find(' ');
  const bool twoParts =
      blank != std::string_view::npos && value.find(' ', blank + 1) == std::string_view::npos;
  std::string host = hostName(twoParts ? value.substr(0, blank) : value);
  // A host named by several nserver lines, say once per glue address, stays one entry that
  // collects the addresses.
  auto it = std::find_if(d.nameservers.begin(), d.nameservers.end(),
                         [&](const RdapHost& h) { return h.name == host; });
  if (it == d.nameservers.end()) {
    // The insertion may reallocate the vector, so the iterator is taken anew from emplace before
    // it is used below.
    it = d.nameservers.emplace(it);
    it->name = std::move(host);
  }
  if (!twoParts) return;
  auto addr = ParseIP(value.substr(blank + 1));
  // The host stays recorded even when the text after the blank is not an address; it just gains no
  // glue.
  if (!addr) return;
  auto& list = addr->Family == 4 ? it->v4 : it->v6;
  std::string text = FormatIP(*addr);
  // Compared in formatted form, so two spellings of one IPv6 address count as the same.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::optional<uint32_t> number(std::string_view s) {
  uint32_t n = 0;
  // Nine digits give at most 999999999, which fits 32 bits, so the loop below needs no overflow
  // check.
  if (s.empty() || s.size() > 9) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n;
}

// "keytag algorithm type digest"; none when it is not four such fields.
std::optional<RdapDS> parseDS(std::string_view value) {
  std::vector<std::string_view> f;
  ForEachListed(value, [&](std::string_view s) { f.push_back(s); });
  if (f.size() != 4) return std::nullopt;
  auto tag = number(f[0]), alg = number(f[1]), type = number(f[2]);
  if (!tag || !alg || !type) return std::nullopt;
  // The digest remains a view of the attribute's value, so the record must not outlive the
  // registry object.
  return RdapDS{.keyTag = *tag, .algorithm = *alg, .digestType = *type, .digest = f[3]};
}

bool hasPrefixAndSuffix(std::string_view s, std::string_view p, std::string_view x) {
  // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs at least four,
  // so "aba" does not match although it starts and ends rightly.
  return s.size() >= p.size() + x.size() && s.starts_with(p) && s.ends_with(x);
}

}  // namespace

// The name is passed in because a reverse zone's name differs from that of the address object
// describing it. The result points at `o`, which must outlive it.
RdapDomain RdapIndex::domainOf(std::string name, const RegObject& o) {
  RdapDomain d;
  d.name = std::move(name);
  d.object = &o;
  for (const auto& a : o.Data) {
    if (a.Key() == "nserver") addNameServer(d, a.RawValue());
    if (a.Key() != "ds-rdata") continue;
    if (auto ds = parseDS(a.RawValue())) d.ds.push_back(*ds);
  }
  return d;
}

// A domain object gives exactly one zone. Another object gives each zone the root zone's table
// delegates from its path, which may be none or several, found by a pass over the whole table.
std::vector<std::string> RdapIndex::zonesOf(const RegObject& o) {
  if (o.Type() == "domain") return {lowered(o.Name)};
  std::vector<std::string> out;
  for (const auto& [zone, path] : DNSRootAuthZones())
    if (!path.starts_with("domain/") && path == o.Ref) out.push_back(zone);
  return out;
}

// "ab*cd" gives prefix "ab" and suffix "cd"; "*" leaves both empty and matches everything. An
// empty text or a second star gives none.
std::optional<RdapPattern> RdapPattern::Parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const size_t star = text.find('*');
  if (star != std::string_view::npos && text.find('*', star + 1) != std::string_view::npos)
    return std::nullopt;
  RdapPattern p;
  p.wildcard = star != std::string_view::npos;
  // Without a star the position is npos, so substr takes the whole text and the prefix becomes the
  // exact key to compare with.
  p.prefix = lowered(text.substr(0, star));
  if (p.wildcard) p.suffix = lowered(text.substr(star + 1));
  return p;
}

bool RdapPattern::Matches(std::string_view s) const {
  // The pattern is already lower case, so `s` must be too; the index's keys are.
  if (!wildcard) return s == prefix;
  return hasPrefixAndSuffix(s, prefix, suffix);
}

std::pair<size_t, size_t> RdapIndex::Keys::Range(std::string_view prefix) const {
  // Two binary searches over text order. With keys a, ab, abc, b and the prefix "ab" this gives 1
  // and the next gives 3, so positions 1 and 2 qualify. An empty prefix spans the whole list.
  const size_t lo = sorted.PartitionPoint([&](const Key& e) { return e.text() < prefix; });
  // The keys with the prefix follow those before it.
  const size_t hi = sorted.PartitionPoint(
      [&](const Key& e) { return e.text() < prefix || e.text().starts_with(prefix); });
  return {lo, hi};
}

const RdapIndex::Key* RdapIndex::Keys::Find(std::string_view key) const {
  const Key* found = nullptr;
  // Returning false stops at the first equal key, so the order among equal texts decides which
  // item a look-up finds.
  ForEachEqual(key, [&](const Key& e) {
    found = &e;
    return false;
  });
  return found;
}

template <typename T>
RdapFound<T> RdapIndex::search(const Keys& keys, const Items<T>& items,
                               const RdapPattern& p) const {
  RdapFound<T> out;
  const size_t lo = keys.sorted.PartitionPoint([&](const Key& e) { return e.text() < p.prefix; });
  // Stands for "no item yet". With kMaxGenerations at 255 the top byte of a number reaches 254 at
  // most, so no item has this value.
  uint32_t last = UINT32_MAX;
  keys.sorted.ForEachFrom(lo, [&](const Key& e) {
    const std::string_view key = e.text();
    // The keys are sorted, so the first one without the prefix ends the search.
    if (!key.starts_with(p.prefix)) return false;
    // Neighbouring keys that name the same item yield one result, and a repeat does not count
    // towards the limit.
    if (!p.Matches(key) || e.at == last) return true;
    // Tested before adding, so exactly 100 matches are not marked truncated; it takes a 101st.
    if (out.items.size() == kSearchLimit) {
      out.truncated = true;
      return false;
    }
    // Results are pointers into the index's items, so the caller must hold the index while using
    // them.
    out.items.push_back(&items[e.at]);
    last = e.at;
    return true;
  });
  return out;
}

bool RdapIndex::numberLess(const Key& a, const Key& b) {
  return a.text() != b.text() ? a.text() < b.text() : a.at < b.at;
}

bool RdapIndex::domainLess(const Key& a, const Key& b) const {
  if (a.text() != b.text()) return a.text() < b.text();
  // Zones of one name from two objects: by the objects' paths.
  const std::string_view x = domains_[a.at].object->Ref, y = domains_[b.at].object->Ref;
  return x != y ? x < y : a.at < b.at;
}

// The position in kEntityTypes: person 0, role 1, organisation 2, mntner 3. Any other type would
// give 4, one past the end.
size_t RdapIndex::entityRank(const RegObject& o) {
  const std::string_view type = o.Type();
  return static_cast<size_t>(std::find(std::begin(kEntityTypes), std::end(kEntityTypes), type) -
                             std::begin(kEntityTypes));
}

bool RdapIndex::handleLess(const RdapEntity& a, const RdapEntity& b) {
  // Handles that differ in case alone compare equal when folded; the exact comparison then gives
  // them a fixed order, which sorting needs.
  const int c = CompareFold(a.handle, b.handle);
  return c != 0 ? c < 0 : a.handle < b.handle;
}

bool RdapIndex::entityLess(const Key& a, const Key& b) const {
  if (a.text() != b.text()) return a.text() < b.text();
  // Equal keys in type order, so that a handle that two types share finds the person or role
  // first, then by handle, an order the registry's contents alone decide; within a generation
  // the numbers follow it.
  if (a.rank != b.rank) return a.rank < b.rank;
  // The part above the shift is the generation. Numbers from different generations tell which was
  // added later, not how the handles sort, so those fall through to the handles themselves.
  if (a.at >> kGenerationShift == b.at >> kGenerationShift) return a.at < b.at;
  return handleLess(entities_[a.at], entities_[b.at]);
}

// Merges one delegation into the name server's entry, keeping each address once. The domain is
// held by pointer, so `d` must already be in its final place.
void RdapIndex::addDelegation(RdapNameServer& ns, const RdapHost& h, const RdapDomain& d) {
  ns.host.name = h.name;
  for (const auto& a : h.v4)
    if (std::find(ns.host.v4.begin(), ns.host.v4.end(), a) == ns.host.v4.end())
      ns.host.v4.push_back(a);
  for (const auto& a : h.v6)
    if (std::find(ns.host.v6.begin(), ns.host.v6.end(), a) == ns.host.v6.end())
      ns.host.v6.push_back(a);
  ns.domains.push_back(&d);
}

bool RdapIndex::topLevelNet(const LookupEngine& engine, const IPNet& net, std::string_view type) {
  auto parents = engine.ByPrefix(net, AddressScope::OneLess, type);
  // No parent at all counts as top level, since all_of over nothing is true. A parent with zero
  // bits is the whole-space object and does not count as cover.
  return std::all_of(parents.begin(), parents.end(),
                     [](const PrefixHit& h) { return h.net.Bits == 0; });
}

bool RdapIndex::netLess(const std::pair<IPAddr, uint8_t>& a, const std::pair<IPAddr, uint8_t>& b) {
  return std::tie(a.first.Bytes, a.second) < std::tie(b.first.Bytes, b.second);
}

bool RdapIndex::isBootstrapZone(const RdapDomain& d) {
  return d.name.find('.') == std::string::npos || d.object->Type() != "domain";
}

std::shared_ptr<const RdapIndex> RdapIndex::Build(std::shared_ptr<const LookupEngine> engine) {
  // This pointer refers to the registry but shares ownership of the engine, so holding it keeps
  // both alive.
  std::shared_ptr<const Registry> registry(engine, &engine->Reg());
  return Build(std::move(registry), [&] { return engine; });
}

std::shared_ptr<const RdapIndex> RdapIndex::Build(
    std::shared_ptr<const Registry> registry,
    const std::function<std::shared_ptr<const LookupEngine>()>& engine) {
  auto ix = std::make_shared<RdapIndex>();
  ix->reg_ = registry.get();
  ix->built_ = WallTime::Now().UnixSeconds();
  // The arena must exist before addEntities runs, as loweredKey writes to the last one. Having
  // just this one is also what makes Patched() false.
  ix->texts_.push_back(std::make_shared<Arena>());
  // The domains and their name servers beside the entities: each writes its own members.
  RunSideBySide(2, [&](size_t i) {
    if (i == 1) return ix->addEntities();
    // Domains come before name servers, which read the placed domains and keep pointers to them.
    ix->addDomains();
    ix->addNameServers();
  });
  ix->addAsBlocks();
  ix->engine_ = engine();
  // Registries are compared by address: an engine over another one would answer with objects that
  // the items here do not point at.
  if (!ix->engine_ || &ix->engine_->Reg() != registry.get())
    ix->engine_ = LookupEngine::Build(registry, std::nullopt);
  // Comes last because it reads the engine, the domain keys and the as-blocks.
  ix->addBootstrap();
  return ix;
}

void RdapIndex::addDomains() {
  const Registry& reg = Reg();
  const RegType* t = reg.FindType("domain");
  const auto& zones = DNSRootAuthZones();
  std::vector<RdapDomain> items;
  items.reserve((t ? t->Objects.size() : 0) + zones.size());
  if (t)
    for (const auto& [name, o] : t->Objects) items.push_back(domainOf(lowered(name), *o));
  // The reverse zones are described by the address objects the root zone delegates them from.
  for (const auto& [zone, path] : zones) {
    // Zones with such a path come from domain objects, which the loop above has already added.
    if (path.starts_with("domain/")) continue;
    if (const RegObject* o = reg.GetObject(path)) items.push_back(domainOf(zone, *o));
  }
  // Sorting the items themselves makes their numbers follow the key order, so the keys made below
  // are sorted as they are created. Ties go by path, as in domainLess.
  std::sort(items.begin(), items.end(), [](const RdapDomain& a, const RdapDomain& b) {
    return a.name != b.name ? a.name < b.name : a.object->Ref < b.object->Ref;
  });
  domains_.live = domains_.total = items.size();
  domains_.generations.push_back(std::make_shared<const std::vector<RdapDomain>>(std::move(items)));
  // The domains stay where they are from here on, and so do their names.
  const auto& placed = *domains_.generations.back();
  std::vector<Key> keys;
  keys.reserve(placed.size());
  for (uint32_t i = 0; i < placed.size(); ++i) keys.push_back(Key::Of(placed[i].name, i));
  domainKeys_.sorted.Assign(keys);
}

void RdapIndex::addNameServers() {
  // The map yields names in ascending order, so items and keys need no sort of their own.
  std::map<std::string, RdapNameServer> byName;
  for (const RdapDomain& d : *domains_.generations.front())
    for (const RdapHost& h : d.nameservers) addDelegation(byName[h.name], h, d);
  // Reserved whole, so that the names the keys view do not move.
  auto items = std::make_shared<std::vector<RdapNameServer>>();
  items->reserve(byName.size());
  std::vector<Key> keys;
  keys.reserve(byName.size());
  for (auto& [name, ns] : byName) {
    items->push_back(std::move(ns));
    // The key must view the name in its final place: a short string keeps its characters inside
    // the object, so a view taken before the move would be left behind.
    const std::string& placed = items->back().host.name;
    keys.push_back(Key::Of(placed, static_cast<uint32_t>(items->size() - 1)));
  }
  nameservers_.live = nameservers_.total = items->size();
  nameservers_.generations.push_back(std::move(items));
  nameserverKeys_.sorted.Assign(keys);
}

std::string_view RdapIndex::loweredKey(std::string_view text) {
  // Text that is already lower case is returned as the same view, costing no memory, so it must
  // live as long as the index. Empty text also takes this way.
  if (std::none_of(text.begin(), text.end(), [](char c) { return LowerAscii(c) != c; }))
    return text;
  // During a build only addEntities comes here, so the two sides running together do not share the
  // arena.
  char* out = texts_.back()->Allocate(text.size());
  std::transform(text.begin(), text.end(), out, [](char c) { return LowerAscii(c); });
  return {out, text.size()};
}

void RdapIndex::addEntities() {
  size_t count = 0;
  for (std::string_view type : kEntityTypes)
    if (const RegType* t = Reg().FindType(type)) count += t->Objects.size();
  std::vector<RdapEntity> found;
  found.reserve(count);
  for (std::string_view type : kEntityTypes) {
    const RegType* t = Reg().FindType(type);
    if (!t) continue;
    for (const auto& [name, o] : t->Objects)
      found.push_back({.handle = o->Name, .fn = RdapEntityName(*o), .object = o});
  }
  std::vector<Key> handles, names;
  handles.reserve(found.size());
  names.reserve(found.size());
  // For now `at` is a position in `found`; the final numbers are given after sorting.
  for (uint32_t i = 0; i < found.size(); ++i) {
    const size_t rank = entityRank(*found[i].object);
    handles.push_back(Key::Of(loweredKey(found[i].handle), i, rank));
    names.push_back(Key::Of(loweredKey(found[i].fn), i, rank));
  }
  // Both by text, then type, then handle, each key apart from every other.
  auto less = [&](const Key& a, const Key& b) {
    if (a.text() != b.text()) return a.text() < b.text();
    if (a.rank != b.rank) return a.rank < b.rank;
    return handleLess(found[a.at], found[b.at]);
  };
  SortSideBySide(handles.begin(), handles.end(), less);
  SortSideBySide(names.begin(), names.end(), less);
  // Numbered in the order of their handles, which then orders equal keys of both lists.
  auto items = std::make_shared<std::vector<RdapEntity>>();
  items->reserve(found.size());
  std::vector<uint32_t> number(found.size());
  // If `found` holds b, a, the sorted handles point at 1, 0. The items become a, b, and number[1]
  // = 0 and number[0] = 1 translate the old positions.
  for (uint32_t i = 0; i < handles.size(); ++i) {
    items->push_back(found[handles[i].at]);
    number[handles[i].at] = i;
    handles[i].at = i;
  }
  // Only the numbers change. The order of the names stays right, because entities of one type are
  // numbered in handle order.
  for (Key& k : names) k.at = number[k.at];
  entities_.live = entities_.total = items->size();
  entities_.generations.push_back(std::move(items));
  handleKeys_.sorted.Assign(handles);
  fnKeys_.sorted.Assign(names);
}

void RdapIndex::addAsBlocks() {
  const RegType* t = Reg().FindType("as-block");
  if (!t) return;
  for (const auto& [name, o] : t->Objects) {
    for (const auto& a : o->Data) {
      if (a.Key() != "as-block") continue;
      if (auto r = RdapAsBlockRange(a.RawValue()))
        asBlocks_.push_back({.first = r->first, .last = r->second, .object = o});
      // Only the first as-block attribute of an object is read, whether or not its range parses.
      break;
    }
  }
  std::sort(asBlocks_.begin(), asBlocks_.end(), [](const AsBlock& a, const AsBlock& b) {
    // For the same first number the wider block comes first, so 10-20 precedes 10-15 and a single
    // pass meets the holder before the one it holds.
    return a.first != b.first ? a.first < b.first : a.last > b.last;
  });
}

void RdapIndex::addressBootstrap(size_t family) {
  const std::string_view type = kBootstrapTypes[family];
  const RegType* t = Reg().FindType(type);
  if (!t) return;
  // Each family writes to its own slot, which lets both run at the same time.
  std::vector<std::pair<IPAddr, uint8_t>>& found = bootNets_[family];
  for (const auto& [name, o] : t->Objects) {
    auto net = LookupEngine::PrefixOf(*o);
    if (net && net->Bits != 0 && topLevelNet(*engine_, *net, type))
      found.emplace_back(net->Addr, net->Bits);
  }
  std::sort(found.begin(), found.end(), netLess);
  // unique removes neighbours only, so the sort must come first.
  found.erase(std::unique(found.begin(), found.end()), found.end());
}

void RdapIndex::addBootstrap() {
  // The registry's own address space: its address objects that no other one covers, leaving
  // out a whole-space object (0.0.0.0/0, ::/0), which is no registry's own.
  RunSideBySide(2, [&](size_t family) { addressBootstrap(family); });
  // The zones: the top-level domains and the reverse zones the registry delegates.
  domainKeys_.sorted.ForEachFrom(0, [&](const Key& k) {
    if (isBootstrapZone(domains_[k.at])) bootZones_.push_back(k.at);
    return true;
  });
  renderBootstrap(true);
}

void RdapIndex::renderBootstrap(bool asn) {
  for (size_t family : {0, 1}) {
    auto& out = family == 0 ? bootV4_ : bootV6_;
    out.clear();
    for (const auto& [addr, bits] : bootNets_[family])
      out.push_back(FormatIP(addr) + "/" + std::to_string(bits));
  }
  bootDns_.clear();
  for (uint32_t at : bootZones_) bootDns_.push_back(domains_[at].name);
  // With `asn` false the AS list keeps its former content while the address and zone lists are
  // made anew.
  if (!asn) return;
  // The AS range: the as-blocks no other one holds; without any, the runs of aut-num numbers.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // Relies on the order of asBlocks_: a block is taken when it begins beyond the last range kept.
  // From 1-10, 3-5 and 11-20, the ranges are 1-10 and 11-20.
  for (const AsBlock& b : asBlocks_)
    if (ranges.empty() || b.first > ranges.back().second) ranges.emplace_back(b.first, b.last);
  if (asBlocks_.empty()) {
    std::vector<uint32_t> numbers;
    if (const RegType* t = Reg().FindType("aut-num"))
      for (const auto& [name, o] : t->Objects)
        if (auto n = ParseAsn(name)) numbers.push_back(*n);
    std::sort(numbers.begin(), numbers.end());
    for (uint32_t n : numbers) {
      // The 64-bit addition keeps the end 4294967295 from wrapping to 0. Numbers 1, 2, 3, 7 become
      // 1-3 and 7-7.
      if (!ranges.empty() && n <= ranges.back().second + 1ull)
        ranges.back().second = std::max(ranges.back().second, n);
      else
        ranges.emplace_back(n, n);
    }
  }
  bootAsn_.clear();
  for (const auto& [a, b] : ranges) bootAsn_.push_back(std::to_string(a) + "-" + std::to_string(b));
}

const RdapDomain* RdapIndex::FindDomain(std::string_view name) const {
  // Lower-casing and dropping a trailing dot lets "Example.COM." find "example.com".
  std::string key = hostName(name);
  const Key* k = domainKeys_.Find(key);
  return k ? &domains_[k->at] : nullptr;
}

const RdapNameServer* RdapIndex::FindNameServer(std::string_view name) const {
  std::string key = hostName(name);
  const Key* k = nameserverKeys_.Find(key);
  return k ? &nameservers_[k->at] : nullptr;
}

const RdapEntity* RdapIndex::FindEntity(std::string_view handle) const {
  // When several types share the handle, the first in kEntityTypes order is returned; EntityFor
  // picks by attribute instead.
  const Key* k = handleKeys_.Find(lowered(handle));
  return k ? &entities_[k->at] : nullptr;
}

const RdapEntity* RdapIndex::EntityFor(std::string_view attribute, std::string_view handle) const {
  auto allowed = [&](std::string_view type) {
    if (attribute == "mnt-by") return type == "mntner";
    if (attribute == "org") return type == "organisation";
    // Any attribute other than mnt-by and org is taken to name a person or a role.
    return type == "person" || type == "role";
  };
  const RdapEntity* found = nullptr;
  handleKeys_.ForEachEqual(lowered(handle), [&](const Key& k) {
    const RdapEntity& e = entities_[k.at];
    if (allowed(e.object->Type())) found = &e;
    // Goes on past entities of types not allowed and stops at the first allowed one, so a person
    // is preferred to a role of the same handle.
    return found == nullptr;
  });
  return found;
}

const RegObject* RdapIndex::FindAsBlock(uint32_t asn) const {
  // Few blocks in any registry: a pass over those that begin at or below the number.
  const RegObject* best = nullptr;
  // Larger than any real width, so even a block spanning all 32-bit numbers is accepted as the
  // first candidate.
  uint64_t width = UINT64_MAX;
  for (const AsBlock& b : asBlocks_) {
    if (b.first > asn) break;
    // For 12, the block 10-20 (width 10) wins over 1-100 (width 99). Of equal widths the earlier
    // in the list stays.
    if (b.last >= asn && uint64_t(b.last) - b.first < width) {
      best = b.object;
      width = uint64_t(b.last) - b.first;
    }
  }
  return best;
}

// Counts by prefix alone, as the suffix does not narrow the range walked: "*.example" counts every
// domain key. The same holds for the two counts below.
size_t RdapIndex::DomainCandidates(const RdapPattern& p) const {
  auto [lo, hi] = domainKeys_.Range(p.prefix);
  return hi - lo;
}
size_t RdapIndex::NameServerCandidates(const RdapPattern& p) const {
  auto [lo, hi] = nameserverKeys_.Range(p.prefix);
  return hi - lo;
}
size_t RdapIndex::EntityCandidates(const RdapPattern& p, bool byName) const {
  auto [lo, hi] = (byName ? fnKeys_ : handleKeys_).Range(p.prefix);
  return hi - lo;
}

RdapFound<RdapDomain> RdapIndex::SearchDomains(const RdapPattern& p) const {
  return search(domainKeys_, domains_, p);
}
RdapFound<RdapNameServer> RdapIndex::SearchNameServers(const RdapPattern& p) const {
  return search(nameserverKeys_, nameservers_, p);
}
RdapFound<RdapEntity> RdapIndex::SearchEntities(const RdapPattern& p, bool byName) const {
  // Both key lists name the same entities by number, so only the choice of list differs. It must
  // match the one EntityCandidates counted.
  return search(byName ? fnKeys_ : handleKeys_, entities_, p);
}

std::string_view RdapEntityName(const RegObject& o) {
  const std::string_view type = o.Type();
  // For person and role the attribute is called like the type itself. An object without the
  // attribute falls back to its own name.
  const std::string_view attr = type == "organisation" ? "org-name" : type;
  if (type != "mntner")
    for (const auto& a : o.Data)
      if (a.Key() == attr) return a.RawValue();
  return o.Name;
}

std::pair<IPAddr, IPAddr> RdapRange(const IPNet& net) {
  IPAddr last = net.Addr;
  for (unsigned bit = net.Bits; bit < net.Addr.Width(); ++bit)
    last.Bytes[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  return {net.Addr, last};
}

std::optional<std::pair<uint32_t, uint32_t>> RdapAsBlockRange(std::string_view value) {
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseAsn(TrimBlanks(value.substr(0, dash)), AsPrefix::Required);
  auto last = ParseAsn(TrimBlanks(value.substr(dash + 1)), AsPrefix::Required);
  // Equal ends are accepted as a block of one number; a reversed range or an end without its "AS"
  // gives none.
  if (!first || !last || *first > *last) return std::nullopt;
  return std::make_pair(*first, *last);
}

std::shared_ptr<const RdapIndex> CurrentRdap() {
  // The returned pointer keeps that index alive even if a newer one is published while a request
  // still uses it.
  return current.load();
}

void RdapUpdate(const EventParams& params) {
  auto args = EventArgs<std::shared_ptr<const Registry>>("RegistryUpdate", "RDAP", params);
  if (!args) return;
  std::shared_ptr<const Registry> registry = std::get<0>(*args);
  // After an incremental reload, the current index is patched when it is the one of the
  // registry the reload started from.
  std::shared_ptr<const RdapIndex> base = registry->Delta ? current.load() : nullptr;
  // The delta describes changes against one particular registry, so an index of any other cannot
  // be patched with it and a full build follows.
  if (base && &base->Reg() != registry->Delta->base) base = nullptr;
  // The registry and the base are captured by value, which keeps both alive for as long as the
  // work needs them.
  Derive<std::shared_ptr<const RdapIndex>>(
      [registry, base] {
        auto start = std::chrono::steady_clock::now();
        // Over the engine the look-up listener builds for this registry, taken once the parts
        // that need only the registry are built; one of its own when that listener is not there.
        auto index = base ? RdapIndex::Patch(*base, registry, *registry->Delta, LoadLookup)
                          : RdapIndex::Build(registry, LoadLookup);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        // The `patched` field tells the two outcomes apart, since an incremental reload may still
        // end in a full build.
        if (registry->Delta)
          log::Info("RDAP indexes built", {{"ms", ms}, {"patched", index->Patched()}});
        else
          log::Info("RDAP indexes built", {{"ms", ms}});
        return std::shared_ptr<const RdapIndex>(std::move(index));
      },
      [](const std::shared_ptr<const RdapIndex>& index) { current.publish(index); });
}

}  // namespace morvane
