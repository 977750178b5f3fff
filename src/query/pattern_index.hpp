// Trigram index of one text field of the registry's objects (the registry path, or the raw
// attribute values), lower-cased as the wildcard patterns compare it. A needle of three bytes
// or more names, through the posting lists of its trigrams, the few objects that may contain
// it; the caller then tests only those with the exact matcher, so an indexed search selects
// exactly what a scan does, at a cost in proportion to its candidates. Built once per registry.
// Attribute values repeat (a maintainer, a source, a contact on many objects), so each distinct
// value is indexed once, with the list of the objects that hold it; every list is compressed
// (query/postings.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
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
  PatternIndex(const std::vector<const RegObject*>& objects, Field field, size_t shardObjects = 0);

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
  // The lists of the objects [first, end). An entry is an object, ids counted from `first`, or
  // for values a distinct value, whose objects are a counted list in `valueObjects`, the v-th
  // of them; `valueAt` says where every kValueStride-th begins (an offset per value would cost
  // more than most values' lists, which name one object).
  struct Shard {
    uint32_t first = 0, end = 0;
    std::vector<Gram> grams;
    std::vector<uint8_t> lists;
    std::vector<uint32_t> valueAt;
    std::vector<uint8_t> valueObjects;

    const Gram* Find(uint32_t gram) const;
    size_t MemoryBytes() const;
  };
  struct Builder;

  void shardCandidates(const Shard& s, const std::vector<uint32_t>& grams,
                       std::vector<uint32_t>& out) const;
  Field field_ = Field::Path;
  std::vector<Shard> shards_;
};

}  // namespace morvane
