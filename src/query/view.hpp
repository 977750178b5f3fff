// The query view: one registry as the query API reads it, with what is derived from it once per
// registry rather than per request, and its publication. Scans walk each type's objects as a
// flat list in path order (the tables' own nodes lie scattered in memory, and a scan over them
// waits on each one); the answers that depend on nothing but the registry are rendered ready to
// send. The wildcard patterns of object paths and attribute values are looked up in trigram
// indexes of the view (query/pattern_index.hpp), which name every object by its position in the
// list of all objects, type by type in name order and each type's objects in path order. The
// view of a registry that an incremental reload made is patched from the view of the registry
// before it: the list of all objects is copied with the changes, the indexes share their shards
// with the view before, with the changes beside them, and the small answers are rendered again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gzip.hpp"
#include "query/pattern_index.hpp"
#include "registry/registry.hpp"
#include "server/answer.hpp"

namespace morvane {

class RegistryView {
 public:
  // The view of `reg`, which it keeps alive; an empty `reg` reads as a registry without types.
  // `indexed` clear leaves the pattern indexes empty, so that every pattern is answered by a
  // scan: what an indexed answer is compared with. `shardObjects` cuts the indexes in shards
  // of that many objects instead of their own choice (query/pattern_index.hpp).
  explicit RegistryView(std::shared_ptr<const Registry> reg, bool indexed = true,
                        size_t shardObjects = 0);
  // The view of `reg`, made from `base`, the view of delta.base, by the objects that `delta`
  // (reg's Delta, or one of the same meaning) lists; null when the lists do not account for
  // every object of the two registries, which a view built whole then answers for.
  static std::shared_ptr<const RegistryView> Patched(const RegistryView& base,
                                                     std::shared_ptr<const Registry> reg,
                                                     const RegistryDelta& delta);

  const Registry& Reg() const { return *reg_; }
  // What names the registry's data in the validators of the answers made from it.
  DataTag Tag() const {
    return {.commit = reg_->Commit, .commitTime = reg_->CommitTime, .data = reg_->DataDigest};
  }
  // Every type, by name.
  const std::vector<const RegType*>& Types() const { return types_; }
  // The objects of `type` (a type of this registry), in path order: a part of AllObjects.
  std::span<const RegObject* const> Objects(const RegType* type) const;
  // Every object, each type's objects at [FirstId(type), FirstId(type) + Objects(type).size()).
  const std::vector<const RegObject*>& AllObjects() const { return all_; }
  uint32_t FirstId(const RegType* type) const;
  // The indexes of the lower-cased registry paths and raw attribute values, by object id; null
  // when the view was made without them.
  const PatternIndex* PathIndex() const { return indexed_ ? &pathIndex_ : nullptr; }
  const PatternIndex* ValueIndex() const { return indexed_ ? &valueIndex_ : nullptr; }
  // The type counts answer and the commit answer, as JSON.
  const std::shared_ptr<const std::string>& TypeCounts() const { return typeCounts_; }
  const std::shared_ptr<const std::string>& Meta() const { return meta_; }
  // The type counts answer compressed, for clients that accept gzip.
  const gzip::Segment& TypeCountsGz() const { return typeCountsGz_; }
  // The answer listing every problem of the load (query/problems.hpp), plain and compressed.
  const std::shared_ptr<const std::string>& Problems() const { return problems_; }
  const gzip::Segment& ProblemsGz() const { return problemsGz_; }
  // The heads of the type counts, the commit answer and the whole problems list
  // (server/answer.hpp), for the paths of the /registry routes.
  const PreparedHeads& TypeCountsHeads() const { return typeCountsHeads_; }
  const PreparedHeads& MetaHeads() const { return metaHeads_; }
  const PreparedHeads& ProblemsHeads() const { return problemsHeads_; }
  // A number no other view of this process has had: what a cache of answers made from this
  // view keys them by (an address may come back for another view).
  uint64_t Serial() const { return serial_; }

 private:
  struct Unfilled {};
  // The view with its types alone.
  RegistryView(std::shared_ptr<const Registry> reg, bool indexed, Unfilled);
  // Fills all_ and parts_ from `base` with the changes of `delta`, and sets the ids in `base`
  // of the removed objects and of those before which the added ones come, as the indexes take
  // them (query/pattern_index.hpp); false when the changes do not account for every object.
  bool mergeObjects(const RegistryView& base, const RegistryDelta& delta,
                    std::vector<uint32_t>& removed, std::vector<uint32_t>& addedAt);
  // The type of this view named `name`; null when there is none.
  const RegType* typeNamed(std::string_view name) const;
  // The id of the first object of the types named after `name`.
  uint32_t typesFrom(std::string_view name) const;
  // The answers made from the registry alone.
  void render();

  uint64_t serial_;
  std::shared_ptr<const Registry> reg_;
  std::vector<const RegType*> types_;
  // Where each type's objects begin in all_, and how many there are.
  std::unordered_map<const RegType*, std::pair<uint32_t, uint32_t>> parts_;
  std::vector<const RegObject*> all_;
  bool indexed_;
  PatternIndex pathIndex_, valueIndex_;
  std::shared_ptr<const std::string> typeCounts_;
  std::shared_ptr<const std::string> meta_;
  gzip::Segment typeCountsGz_;
  std::shared_ptr<const std::string> problems_;
  gzip::Segment problemsGz_;
  PreparedHeads typeCountsHeads_, metaHeads_, problemsHeads_;
};

// The published view (platform/published.hpp); before the first publication, the view of a
// registry without types. A request takes it once and answers from it alone.
std::shared_ptr<const RegistryView> CurrentRegistryView();
// Makes `view` current; the one it replaces is released off the request path.
void PublishRegistryView(std::shared_ptr<const RegistryView> view);

}  // namespace morvane
