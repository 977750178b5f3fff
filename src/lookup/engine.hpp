// The look-up engine: every query that the whois service and the look-up endpoints answer,
// over one registry and one ROA set, normally of the same load. Built once per registry load by
// the "RegistryUpdate" listener, or after an incremental reload patched from the engine of the
// registry before (sharing the parts of its indexes that the reload left alone), and published
// whole; a request takes the current engine once and uses it to the end, and the engine keeps
// its registry alive. It names the two data sets it was built from, which its answers'
// validators name in turn.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/chunked_list.hpp"
#include "lookup/inverse_index.hpp"
#include "lookup/prefix_tree.hpp"
#include "lookup/roa_source.hpp"
#include "lookup/roa_validity.hpp"
#include "lookup/set_expansion.hpp"
#include "platform/published.hpp"
#include "registry/registry.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// Which prefixes of an address look-up answer, relative to the query prefix.
enum class AddressScope {
  MostSpecific,  // the most specific object covering the query, the query itself included
  Exact,
  OneLess,  // the most specific covering objects strictly less specific
  AllLess,  // every covering object, exact ones included
  OneMore,  // the objects strictly inside that no other object strictly inside covers
  AllMore,  // every object strictly inside
};

struct PrefixHit {
  const RegObject* object;
  IPNet net;
};

class LookupEngine {
 public:
  // The types with addresses, in the order answers list them.
  static constexpr std::string_view kAddressTypes[] = {"inetnum", "inet6num", "route", "route6"};
  // Attributes for inverse look-ups: those that name other objects in the schema, and these.
  static constexpr std::string_view kInverseAttributes[] = {
      "admin-c", "tech-c",    "zone-c",  "mnt-by",     "mnt-lower",   "mnt-routes", "org",
      "origin",  "member-of", "members", "mp-members", "mbrs-by-ref", "nserver",    "auth"};

  // `vrps` empty: the ROA set has not been built yet, and validity cannot be told.
  // `roaExcluded`: the JSON answer of the ROA entries left out, rendered with the entries;
  // `roa`: the compilation they come from.
  static std::shared_ptr<LookupEngine> Build(std::shared_ptr<const Registry> reg,
                                             std::optional<std::vector<Vrp>> vrps,
                                             std::shared_ptr<const std::string> roaExcluded = {},
                                             std::optional<RoaCompilation> roa = {});
  // The same with the ROA entries that `roa` gives (none: not built yet) and the compilation
  // they come from, asked for once the registry's indexes are built, so that the set may be
  // compiled meanwhile.
  static std::shared_ptr<LookupEngine> Build(std::shared_ptr<const Registry> reg,
                                             const std::function<std::optional<RoaEntries>()>& roa);
  // The engine of `reg`, made from `base` (the engine of delta.base, the registry `reg` was made
  // from) by taking out what it holds of delta.removed and putting in delta.added: what Build
  // makes of `reg`, sharing with `base` what the change left alone. `roa` is asked for the
  // ROA entries but for those of the families made from what those of `base` were made from
  // (CurrentRoaEntries), which are taken over. None when `base` was
  // built from another registry, or its indexes do not hold what delta.removed says.
  static std::shared_ptr<LookupEngine> Patch(
      const LookupEngine& base, std::shared_ptr<const Registry> reg, const RegistryDelta& delta,
      const std::function<std::optional<RoaEntries>(const void* const (&unless)[2])>& roa);

  const Registry& Reg() const { return *reg_; }
  // The ROA compilation the engine was built with; none without one.
  const std::optional<RoaCompilation>& RoaSource() const { return roaSource_; }
  // Whether that compilation was made from another registry commit than the engine's: the set
  // was kept from an earlier load, because a filter list could not be read since.
  bool RoaFromEarlierLoad() const { return roaSource_ && roaSource_->commit != reg_->Commit; }

  // Objects whose name is `key` (ASCII case ignored), of type `type` or, empty, of any type.
  std::vector<const RegObject*> ByKey(std::string_view key, std::string_view type = {}) const;
  // Objects of `type` (one of kAddressTypes) by prefix; most specific first for less specific
  // scopes, in address order for more specific ones.
  std::vector<PrefixHit> ByPrefix(const IPNet& q, AddressScope scope, std::string_view type) const;
  bool InverseIndexed(std::string_view attribute) const { return inverse_.Indexed(attribute); }
  std::span<const InverseIndex::Entry> Inverse(std::string_view attribute,
                                               std::string_view value) const {
    return inverse_.Find(attribute, value);
  }
  // Prefixes of the route (family 4) or route6 (6) objects with origin `asn`, each once, in
  // address order.
  std::vector<PrefixHit> RoutesByOrigin(uint32_t asn, uint8_t family) const;
  // The as-set or route-set named `name`, or none.
  const RegObject* FindSet(std::string_view name) const;
  SetExpansion Expand(const RegObject& set, bool recursive,
                      unsigned depthLimit = kSetDepthLimit) const;

  bool RoaReady() const { return roaReady_; }
  const std::shared_ptr<const std::string>& RoaExcluded() const { return roaExcluded_; }
  RoaValidity Validate(const IPNet& route, uint32_t origin) const {
    return vrps_[route.Addr.Family == 4 ? 0 : 1]->Validate(route, origin);
  }

  // The distinct source: values of the registry's objects, upper case, sorted.
  const std::vector<std::string>& Sources() const { return sources_; }
  static std::string_view SourceOf(const RegObject& o);
  // The prefix an address object stands for, or none.
  static std::optional<IPNet> PrefixOf(const RegObject& o);

  // Bytes the engine's own indexes take, beside the registry.
  size_t IndexBytes() const;

 private:
  struct AddressIndex {
    std::string_view type;
    PrefixTree<const RegObject*> tree;
  };
  const AddressIndex* addressIndex(std::string_view type) const;
  // The parts of Build, each writing its own members: the names and sources, the address
  // indexes, the inverse index.
  void indexNames();
  void indexAddresses();
  void indexInverse();
  // The parts of Patch: false when `base` does not hold what `removed` says.
  bool patchNames(const LookupEngine& base, const RegistryDelta& delta);
  bool patchAddresses(const LookupEngine& base, const RegistryDelta& delta);
  bool patchInverse(const LookupEngine& base, const RegistryDelta& delta);
  // The ROA entries, and those of `base` of the families `entries` left out.
  void takeRoa(std::optional<RoaEntries> entries, const LookupEngine* base);
  void noteSources();

  std::shared_ptr<const Registry> reg_;
  ChunkedList<const RegObject*> names_;  // sorted by name without regard to ASCII case
  std::vector<AddressIndex> address_;
  // Address objects without a usable prefix, left out of address_.
  size_t unparsed_ = 0;
  InverseIndex inverse_;
  // The ROA entries of each family (IPv4, IPv6), and what they were made from.
  std::shared_ptr<const VrpTable> vrps_[2] = {std::make_shared<VrpTable>(),
                                              std::make_shared<VrpTable>()};
  std::shared_ptr<const void> roaFamilies_[2];
  bool roaReady_ = false;
  std::shared_ptr<const std::string> roaExcluded_;
  std::optional<RoaCompilation> roaSource_;
  // The distinct sources with the number of objects of each, and the sources alone.
  std::vector<std::pair<std::string, size_t>> sourceCounts_;
  std::vector<std::string> sources_;
};

// The current engine; empty until the first load.
std::shared_ptr<const LookupEngine> CurrentLookup();
void PublishLookup(std::shared_ptr<const LookupEngine> engine);
// The engine of the registry being loaded, for the sets built from it: the one LookupUpdate
// builds for it (waited for); outside a load, the current one.
std::shared_ptr<const LookupEngine> LoadLookup();

// "RegistryUpdate" listener: builds the engine of the new registry with the current ROA set
// (the one the ROA listener published for it, or the one it kept), and publishes it.
void LookupUpdate(const EventParams& params);

}  // namespace morvane
