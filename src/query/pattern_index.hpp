// Trigram index of one text field of the registry's objects (the registry path, or the raw
// attribute values), lower-cased as the wildcard patterns compare it. A needle of three bytes
// or more names, through the posting lists of its trigrams, the few objects that may contain
// it; the caller then tests only those with the exact matcher, so an indexed search selects
// exactly what a scan does, at a cost in proportion to its candidates. Built once per registry.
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
  // side by side in shards of consecutive ids.
  PatternIndex(const std::vector<const RegObject*>& objects, Field field);

  // Whether a lower-cased needle is long enough to be looked up.
  static bool Covers(std::string_view needle) { return needle.size() >= kGram; }
  // An upper bound of the candidates of a covered needle, read from the posting lists' sizes.
  size_t Estimate(std::string_view needle) const;
  // The ids, ascending, of the objects whose lower-cased field holds every trigram of a covered
  // needle: every object whose field contains it, and a few that do not.
  void Candidates(std::string_view needle, std::vector<uint32_t>& out) const;
  // Bytes held by the posting lists and their tables.
  size_t MemoryBytes() const;

 private:
  static constexpr size_t kGram = 3;
  // The posting lists of the objects [first, end): `ids[starts[g] .. starts[g + 1])` hold the
  // ids of the objects with the trigram `grams[g]`.
  struct Shard {
    uint32_t first = 0, end = 0;
    std::vector<uint32_t> grams, starts, ids;

    // The posting list of `gram`, empty when no object has it.
    std::pair<const uint32_t*, const uint32_t*> Postings(uint32_t gram) const;
  };

  static void build(Shard& s, const std::vector<const RegObject*>& objects, Field field);
  std::vector<Shard> shards_;
};

}  // namespace morvane
