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
  // A sorted list of lower-cased keys naming items by position, for exact and prefix look-ups.
  // A key is a view of the item's own text, of the registry's, or of the index's `texts_` when
  // it had to be lower-cased: a million objects give a million keys, and a string each would
  // cost a heap block beside the 40 bytes of the entry.
  struct Keys {
    // 16 bytes where a view and a position would take 24 with their padding.
    struct Key {
      const char* data;
      uint32_t size;
      uint32_t at;  // the item's position
      std::string_view text() const { return {data, size}; }
      bool operator<(const Key& o) const {
        return text() != o.text() ? text() < o.text() : at < o.at;
      }
    };
    std::vector<Key> sorted;
    void Add(std::string_view text, uint32_t at) {
      sorted.push_back({text.data(), static_cast<uint32_t>(text.size()), at});
    }
    void Finish();
    // The positions in `sorted` of the keys that begin with `prefix`.
    std::pair<size_t, size_t> Range(std::string_view prefix) const;
    const uint32_t* Find(std::string_view lowered) const;
  };
  template <typename T>
  RdapFound<T> search(const Keys& keys, const std::vector<T>& items, const RdapPattern& p) const;

  void addDomains();
  void addNameServers();
  void addEntities();
  void addAsBlocks();
  void addBootstrap();

  // Lower-cased copies of registry texts that are keys (Keys).
  std::string_view loweredKey(std::string_view text);

  std::shared_ptr<const LookupEngine> engine_;
  const Registry* reg_ = nullptr;  // the engine's
  Arena texts_;
  int64_t built_ = 0;
  std::vector<RdapDomain> domains_;
  std::vector<RdapNameServer> nameservers_;
  std::vector<RdapEntity> entities_;
  Keys domainKeys_, nameserverKeys_, handleKeys_, fnKeys_;
  struct AsBlock {
    uint32_t first, last;
    const RegObject* object;
  };
  std::vector<AsBlock> asBlocks_;  // by first number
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
