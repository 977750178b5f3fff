// What the RDAP answers look things up in, built once per registry load beside the look-up
// engine (whose prefix trees answer ip/ and whose registry holds every object): the domains
// with their name servers and DS data, the name servers named by them, the entities by
// handle and by name for the searches, the AS blocks, and the ranges the bootstrap files
// name. Published whole; a request takes the current index once and answers from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/engine.hpp"
#include "rdap/chunks.hpp"
#include "registry/registry.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// One DS record of a delegation, from a "keytag algorithm type digest" value.
struct RdapDS {
  uint32_t keyTag = 0;
  uint32_t algorithm = 0;
  uint32_t digestType = 0;
  std::string_view digest;
};

// A name server as a delegation names it, with the glue addresses given there.
struct RdapHost {
  std::string name;  // lower case, no trailing dot
  std::vector<std::string> v4, v6;
};

// A delegated zone: a domain object, or a reverse zone described by an address object.
struct RdapDomain {
  std::string name;  // lower case
  const RegObject* object = nullptr;
  std::vector<RdapHost> nameservers;
  std::vector<RdapDS> ds;
};

// A name server with the addresses of every delegation that names it, and those delegations.
struct RdapNameServer {
  RdapHost host;
  std::vector<const RdapDomain*> domains;
};

// A person, role, organisation or maintainer.
struct RdapEntity {
  std::string_view handle;  // the object's name
  std::string_view fn;      // the name its vCard gives
  const RegObject* object = nullptr;
};

// A search pattern as RDAP allows it: a text with at most one "*" that matches any run of
// characters (RFC 9082, partial string matching), compared without regard to ASCII case.
struct RdapPattern {
  std::string prefix, suffix;  // lower case
  bool wildcard = false;

  static std::optional<RdapPattern> Parse(std::string_view text);
  bool Matches(std::string_view lowered) const;
};

// The results of a search, at most `limit`; `truncated` when more matched.
template <typename T>
struct RdapFound {
  std::vector<const T*> items;
  bool truncated = false;
};

class RdapIndex {
 public:
  // The most results a search answers with.
  static constexpr size_t kSearchLimit = 100;
  // Searches whose candidates are more than this are answered off the event loop.
  static constexpr size_t kInlineCandidates = 4096;

  static std::shared_ptr<const RdapIndex> Build(std::shared_ptr<const LookupEngine> engine);
  // The same for `registry`, with the engine that `engine` gives, asked for once the parts
  // that need only the registry are built (so that the engine may be built meanwhile); one of
  // its own when that is none or of another registry.
  static std::shared_ptr<const RdapIndex> Build(
      std::shared_ptr<const Registry> registry,
      const std::function<std::shared_ptr<const LookupEngine>()>& engine);
  // The index of `registry` made from `base`, the index of the registry `delta` was made from
  // (Registry::Delta): the keys and items of the objects it removed and added are taken out
  // and put in, everything else is shared with `base`. The answers are those of Build for the
  // same registry. Built afresh when the change is large against the index, or when the
  // items removed since the last build would be too many.
  static std::shared_ptr<const RdapIndex> Patch(
      const RdapIndex& base, std::shared_ptr<const Registry> registry, const RegistryDelta& delta,
      const std::function<std::shared_ptr<const LookupEngine>()>& engine);
  // The most items patches may leave behind against those in use before a build is due, and
  // the share of the items that a change may reach and still be patched; neither less than
  // kMinPatchItems, below which a build costs little and what is left behind less.
  static constexpr size_t kDeadShare = 4;   // a quarter
  static constexpr size_t kPatchShare = 8;  // an eighth
  static constexpr size_t kMinPatchItems = 1024;
  // Whether the index was patched from another one rather than built.
  bool Patched() const { return texts_.size() > 1; }

  const LookupEngine& Engine() const { return *engine_; }
  // When the index was built, in Unix seconds: the publication time of the bootstrap files
  // when the commit's time is not known.
  int64_t BuiltTime() const { return built_; }
  const Registry& Reg() const { return *reg_; }

  const RdapDomain* FindDomain(std::string_view name) const;
  const RdapNameServer* FindNameServer(std::string_view name) const;
  // A person, role, organisation or maintainer named `handle` (ASCII case ignored).
  const RdapEntity* FindEntity(std::string_view handle) const;
  // The entity an attribute such as admin-c or mnt-by names, from the types it may name.
  const RdapEntity* EntityFor(std::string_view attribute, std::string_view handle) const;
  // The as-block holding `asn`, the narrowest when several do.
  const RegObject* FindAsBlock(uint32_t asn) const;

  // How many candidates a search with `p` examines, to decide where it runs.
  size_t DomainCandidates(const RdapPattern& p) const;
  size_t NameServerCandidates(const RdapPattern& p) const;
  size_t EntityCandidates(const RdapPattern& p, bool byName) const;
  RdapFound<RdapDomain> SearchDomains(const RdapPattern& p) const;
  RdapFound<RdapNameServer> SearchNameServers(const RdapPattern& p) const;
  // By handle, or by the vCard's name (`byName`).
  RdapFound<RdapEntity> SearchEntities(const RdapPattern& p, bool byName) const;

  // The ranges and zones the bootstrap files name, in the forms RFC 9224 gives them.
  const std::vector<std::string>& BootstrapV4() const { return bootV4_; }
  const std::vector<std::string>& BootstrapV6() const { return bootV6_; }
  const std::vector<std::string>& BootstrapAsn() const { return bootAsn_; }
  const std::vector<std::string>& BootstrapDns() const { return bootDns_; }

 private:
  // Items of one kind (domains, name servers, entities) by number: a build makes the first
  // generation, and each patch one more holding the items it adds, so an item never moves and
  // its number (generation above kGenerationShift, place below) stays for as long as an index
  // holds it. The items a patch removes stay in their generation until a build starts afresh.
  static constexpr uint32_t kGenerationShift = 24;
  static constexpr size_t kMaxGenerations = 255;
  template <typename T>
  struct Items {
    std::vector<std::shared_ptr<const std::vector<T>>> generations;
    size_t live = 0;   // items that keys name
    size_t total = 0;  // items in every generation
    const T& operator[](uint32_t id) const {
      return (*generations[id >> kGenerationShift])[id & ((1u << kGenerationShift) - 1)];
    }
    // The number the next item of a generation about to be added will get.
    uint32_t NextId(size_t inGeneration) const {
      return static_cast<uint32_t>(generations.size() << kGenerationShift | inGeneration);
    }
  };
  // Lower-cased keys naming items by number, sorted by text and then as the kind orders items
  // with equal texts, for exact and prefix look-ups. A key is a view of the item's own text, of
  // the registry's, or of one of the index's `texts_` when it had to be lower-cased: a million
  // objects give a million keys, and a string each would cost a heap block beside the entry.
  struct Key {
    // 16 bytes where a view and a number would take 24 with their padding.
    const char* data;
    uint32_t size : 24;  // a name, or a file's: far shorter
    uint32_t rank : 8;   // an entity's type, in the order of kEntityTypes
    uint32_t at;         // the item's number
    static Key Of(std::string_view text, uint32_t at, size_t rank = 0) {
      return {text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(rank), at};
    }
    std::string_view text() const { return {data, size}; }
    bool operator==(const Key& o) const { return at == o.at && text() == o.text(); }
  };
  struct Keys {
    SortedChunks<Key> sorted;
    // The positions in `sorted` of the keys that begin with `prefix`.
    std::pair<size_t, size_t> Range(std::string_view prefix) const;
    // The first key whose text is `lowered`.
    const Key* Find(std::string_view lowered) const;
    // Calls f(key) for each key whose text is `lowered`, in order, while it returns true.
    template <typename F>
    void ForEachEqual(std::string_view lowered, F&& f) const {
      const size_t lo = sorted.PartitionPoint([&](const Key& e) { return e.text() < lowered; });
      sorted.ForEachFrom(lo, [&](const Key& e) { return e.text() == lowered && f(e); });
    }
  };
  template <typename T>
  RdapFound<T> search(const Keys& keys, const Items<T>& items, const RdapPattern& p) const;

  static constexpr std::string_view kEntityTypes[] = {"person", "role", "organisation", "mntner"};
  // The address types of the bootstrap files, by family.
  static constexpr std::string_view kBootstrapTypes[] = {"inetnum", "inet6num"};
  static void addDelegation(RdapNameServer& ns, const RdapHost& h, const RdapDomain& d);
  // Whether no address object of `type` but a whole-space one covers `net`.
  static bool topLevelNet(const LookupEngine& engine, const IPNet& net, std::string_view type);
  static bool netLess(const std::pair<IPAddr, uint8_t>& a, const std::pair<IPAddr, uint8_t>& b);
  static bool isBootstrapZone(const RdapDomain& d);
  static size_t entityRank(const RegObject& o);
  // The order of entities of one type whose keys are equal: by handle, as the lists of handles
  // hold them. Each generation holds its entities in this order.
  static bool handleLess(const RdapEntity& a, const RdapEntity& b);
  // The domain `name` as the object `o` describes it.
  static RdapDomain domainOf(std::string name, const RegObject& o);

  // The orders of keys with equal texts.
  bool domainLess(const Key& a, const Key& b) const;
  bool entityLess(const Key& a, const Key& b) const;
  static bool numberLess(const Key& a, const Key& b);

  void addDomains();
  void addNameServers();
  void addEntities();
  void addAsBlocks();
  void addBootstrap();
  void addressBootstrap(size_t family);
  void renderBootstrap(bool asn);

  // The patch of `base` by `delta` (rdap/patch.cpp), over this index's registry; false when
  // it is better built afresh.
  bool patch(const RdapIndex& base, const RegistryDelta& delta,
             const std::function<std::shared_ptr<const LookupEngine>()>& engine);
  void patchEntities(const RegistryDelta& delta);
  void patchDomains(const RegistryDelta& delta, std::vector<uint32_t>& removed,
                    std::vector<uint32_t>& added);
  void patchNameServers(const std::vector<uint32_t>& removed, const std::vector<uint32_t>& added);
  void patchAddressBootstrap(size_t family, const RegistryDelta& delta);
  // The zones that the domain object or address object `o` describes.
  static std::vector<std::string> zonesOf(const RegObject& o);
  void patchDnsBootstrap(const std::vector<uint32_t>& removed, const std::vector<uint32_t>& added);

  // Lower-cased copies of registry texts that are keys, in the newest of texts_.
  std::string_view loweredKey(std::string_view text);

  std::shared_ptr<const LookupEngine> engine_;
  const Registry* reg_ = nullptr;  // the engine's
  // The arenas of the lowered keys: the build's, and one per patch since.
  std::vector<std::shared_ptr<Arena>> texts_;
  int64_t built_ = 0;
  Items<RdapDomain> domains_;
  Items<RdapNameServer> nameservers_;
  Items<RdapEntity> entities_;
  Keys domainKeys_, nameserverKeys_, handleKeys_, fnKeys_;
  struct AsBlock {
    uint32_t first, last;
    const RegObject* object;
  };
  std::vector<AsBlock> asBlocks_;  // by first number
  // The address objects' prefixes that no other one covers, by family (inetnum, inet6num), in
  // address order; and the domains that are zones of the registry, in the order of their keys.
  std::vector<std::pair<IPAddr, uint8_t>> bootNets_[2];
  std::vector<uint32_t> bootZones_;
  std::vector<std::string> bootV4_, bootV6_, bootAsn_, bootDns_;
};

// The current index; none before the first load.
std::shared_ptr<const RdapIndex> CurrentRdap();

// "RegistryUpdate" listener, after the look-up engine's: builds the index of the new registry
// over the engine built for it (LoadLookup), beside the load's other sets, and publishes it
// with them.
void RdapUpdate(const EventParams& params);

// The vCard name of an entity object: person, role, org-name, or the maintainer's name.
std::string_view RdapEntityName(const RegObject& o);

// The first and last address of `net`.
std::pair<IPAddr, IPAddr> RdapRange(const IPNet& net);

// The ASN range of an as-block value "AS1 - AS2"; none when it is not one.
std::optional<std::pair<uint32_t, uint32_t>> RdapAsBlockRange(std::string_view value);

}  // namespace morvane
