// Trigram index of one text field of the registry's objects (the registry path, or the raw
// attribute values), lower-cased as the wildcard patterns compare it. A needle of three bytes
// or more names, through the posting lists of its trigrams, the few objects that may contain
// it; the caller then tests only those with the exact matcher, so an indexed search selects
// exactly what a scan does, at a cost in proportion to its candidates. Built once per registry,
// or made from the index of the registry before.
// Attribute values repeat (a maintainer, a source, a contact on many objects), so each distinct
// value is indexed once, with the list of the objects that hold it; every list is compressed
// (query/postings.hpp).
//
// The index is cut into shards of consecutive objects, each naming its objects from 0: a shard
// does not depend on where it lies, so that the index of the next registry, which differs from
// this one in a few objects, shares the shards that hold none of them. A shard that holds some
// is shared too, with a note of where its objects now lie (or that they are gone) and a small
// index of the objects added to it; once those changes reach a sixteenth of its objects, it
// is built again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

class PatternIndex {
 public:
  enum class Field { Path, Values };

  PatternIndex() = default;
  // The index of `field` of `objects`; an object's id is its position in `objects`. Built
  // side by side in shards of `shardObjects` consecutive ids, by default about a sixteenth of
  // the objects, so that the threads of a load share the work evenly.
  PatternIndex(std::span<const RegObject* const> objects, Field field, size_t shardObjects = 0);
  // The index of `objects`, made from `base`, the index of the same field of `before`:
  // `removed` are the ids in `before` of the objects that `objects` does not hold, and each of
  // `addedAt` the id in `before` of the object before which one of `objects` comes that
  // `before` does not hold (its size for one after them all), both ascending; of two objects
  // in the same place, the added one comes first, and the objects that stay keep their order.
  // An object replaced by one of the same text counts as kept. The whole index is built again
  // when the shards due to be built again hold most objects.
  PatternIndex(const PatternIndex& base, std::span<const RegObject* const> before,
               std::span<const RegObject* const> objects, std::span<const uint32_t> removed,
               std::span<const uint32_t> addedAt);

  // Whether a lower-cased needle is long enough to be looked up.
  static bool Covers(std::string_view needle) { return needle.size() >= kGram; }
  // An upper bound of the candidates of a covered needle, read from the trigram tables alone.
  size_t Estimate(std::string_view needle) const;
  // The ids, ascending, of the objects whose lower-cased field holds every trigram of a covered
  // needle (for values, one value holds them all): every object whose field contains it, and
  // a few that do not.
  void Candidates(std::string_view needle, std::vector<uint32_t>& out) const;
  // Bytes held by the posting lists and their tables.
  size_t MemoryBytes() const;
  // How many shards the index has, and how many of them it shares with `other` (as they were
  // built or with changes beside them).
  size_t Shards() const { return shards_.size(); }
  size_t SharedShards(const PatternIndex& other) const;

 private:
  static constexpr size_t kGram = 3;
  // The fewest objects of a shard: a shard's trigram table costs about as much as the lists
  // of a few thousand objects.
  static constexpr size_t kShardObjects = 1 << 13;
  static constexpr uint32_t kValueStride = 16;

  // One trigram of a shard: its list of `count` entries at `at` in the shard's lists, and an
  // upper bound of the objects those entries reach.
  struct Gram {
    uint32_t gram, at, count, objects;
  };
  // The lists of `objects` consecutive objects, counted from 0. An entry is an object, or for
  // values a distinct value, whose objects are a counted list in `valueObjects`, the v-th of
  // them; `valueAt` says where every kValueStride-th begins (an offset per value would cost
  // more than most values' lists, which name one object).
  struct Shard {
    uint32_t objects = 0;
    std::vector<Gram> grams;
    std::vector<uint8_t> lists;
    std::vector<uint32_t> valueAt;
    std::vector<uint8_t> valueObjects;

    const Gram* Find(uint32_t gram) const;
    size_t MemoryBytes() const;
  };
  static constexpr uint32_t kGone = ~uint32_t{0};
  // What patches changed in a shard: where each of its objects lies in the part (kGone for one
  // removed), and the part's other objects, in an index of their own, with where they lie.
  struct Overlay {
    std::vector<uint32_t> at;
    std::shared_ptr<const Shard> extra;
    std::vector<uint32_t> extraAt;
  };
  // A shard, the id in this index of the part's first object, and the shard's changes.
  struct Part {
    uint32_t first = 0;
    std::shared_ptr<const Shard> shard;
    std::shared_ptr<const Overlay> overlay;
  };
  struct Builder;

  // The changes of `old`'s shard once its objects lie in the part of `objects` as `newOf` says
  // (kGone for one removed): null when they are due to build the shard again; `same` is set
  // when they leave the shard as it was built.
  std::shared_ptr<const Overlay> overlay(const Part& old, std::span<const uint32_t> newOf,
                                         std::span<const RegObject* const> objects,
                                         bool& same) const;
  // Makes shards_ of `parts`, cutting the objects of each run of parts without a shard anew
  // (their shards then built by buildMissing); false when it built the whole index instead.
  bool cutAgain(const std::vector<Part>& parts, std::span<const RegObject* const> objects);
  // Adds to `out` the ids in this index of the part's candidates.
  void partCandidates(const Part& p, const std::vector<uint32_t>& grams,
                      std::vector<uint32_t>& out) const;
  static size_t shardEstimate(const Shard& s, const std::vector<uint32_t>& grams);

  // How many objects the shards of an index of `n` objects hold, unless asked otherwise.
  static size_t shardSize(size_t n);
  // The shard of `objects`, built on this thread.
  std::shared_ptr<const Shard> build(std::span<const RegObject* const> objects) const;
  // Builds the parts whose shard is null from `objects`, side by side.
  void buildMissing(std::span<const RegObject* const> objects);
  // Whether `a` and `b` hold the same text in this index's field.
  bool sameText(const RegObject* a, const RegObject* b) const;
  // Adds `first` plus each candidate of `s` to `out`, ascending.
  void shardCandidates(const Shard& s, const std::vector<uint32_t>& grams, uint32_t first,
                       std::vector<uint32_t>& out) const;
  Field field_ = Field::Path;
  // The shards' objects asked for; 0 for the index's own choice.
  size_t shardObjects_ = 0;
  std::vector<Part> shards_;
};

}  // namespace morvane
