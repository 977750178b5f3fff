// Inverse look-up: the objects whose attribute holds a value (mnt-by KYVO-MNT, origin
// AS4242420001, member-of AS-KYVO-CORE). Built from the registry's key indexes, which list
// the objects that have each attribute, once per registry, or patched from the index of the
// registry an incremental reload started from; values compare without regard to ASCII letter
// case, as the registry's users type them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "registry/registry.hpp"

namespace morvane {

class InverseIndex {
 public:
  // One object whose attribute holds the value looked up. The index holds a few for every
  // object of the registry, so an entry is the object alone; the entries of one attribute and
  // value follow each other, and the value is kept once for them.
  struct Entry {
    const RegObject* object;
  };
  // Entries per chunk: the part of the index a patch copies when it changes one of them.
  static constexpr size_t kChunkEntries = 512;

  // Indexes `attributes` of every type of `reg`; a value holding several names separated by
  // commas or blanks ("AS1, AS2") is indexed under each. The values are those of `reg`, which
  // must outlive the index.
  void Build(const Registry& reg, const std::vector<std::string_view>& attributes,
             size_t chunkEntries = kChunkEntries);
  // This index, built from `base` or patched to it, with the entries of `removed` (objects of
  // `base`) taken out and those of `added` (objects of `reg`) put in: the index Build makes of
  // `reg`, sharing the chunks that neither touched. The values of the chunks it makes are its
  // own copies; those of the others must outlive it. None when `attributes` are not the
  // index's, or a removed object's entry is not in it.
  std::optional<InverseIndex> Patched(const Registry& base,
                                      std::span<const RegObject* const> removed,
                                      const Registry& reg, std::span<const RegObject* const> added,
                                      const std::vector<std::string_view>& attributes) const;

  // Whether `attribute` is indexed.
  bool Indexed(std::string_view attribute) const;
  // The objects whose `attribute` holds `value`, each once, in registry path order.
  std::span<const Entry> Find(std::string_view attribute, std::string_view value) const;
  size_t Size() const { return entries_; }
  // Bytes of the index's own arrays.
  size_t Bytes() const { return entries_ * sizeof(Entry) + groups_ * sizeof(Group); }

 private:
  // The entries of one attribute and value: from `begin` to the next group's begin.
  struct Group {
    const char* valueData;  // the value as the registry holds it; compared in lower case
    uint32_t begin;
    uint16_t valueSize;  // a value is split at line feeds, and a line is shorter than 64 KiB
    uint16_t attribute;  // position in the sorted attribute list
    std::string_view value() const { return {valueData, valueSize}; }
  };
  // Groups sorted by attribute and value with one past the last, their entries by group and
  // then object path, and (for the groups a patch made) copies of their values.
  struct Storage {
    std::vector<Group> groups;
    std::vector<Entry> entries;
    std::string texts;
  };
  // `count` groups of a storage, the one after them ending the last; their begins count from
  // `entries`.
  struct Chunk {
    std::shared_ptr<const Storage> owner;
    const Group* groups;
    const Entry* entries;
    uint32_t count;
    const Group& last() const { return groups[count - 1]; }
  };
  class Patcher;

  // Cuts `storage` into chunks of about chunkEntries_ entries, at group boundaries.
  void addChunks(std::shared_ptr<const Storage> storage, std::vector<Chunk>& to) const;
  void count();

  std::vector<std::string> attributes_;  // sorted, each once
  std::vector<Chunk> chunks_;
  size_t chunkEntries_ = kChunkEntries;
  size_t entries_ = 0, groups_ = 0;
};

}  // namespace morvane
