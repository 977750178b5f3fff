// Inverse look-up: the objects whose attribute holds a value (mnt-by KYVO-MNT, origin
// AS4242420001, member-of AS-KYVO-CORE). Built from the registry's key indexes, which list
// the objects that have each attribute, once per registry; values compare without regard to
// ASCII letter case, as the registry's users type them.
#pragma once

#include <cstdint>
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

  // Indexes `attributes` of every type of `reg`; a value holding several names separated by
  // commas or blanks ("AS1, AS2") is indexed under each. `arena` stores the attribute names;
  // the values are those of `reg`, which must outlive the index.
  void Build(const Registry& reg, const std::vector<std::string_view>& attributes, Arena& arena);

  // Whether `attribute` is indexed.
  bool Indexed(std::string_view attribute) const;
  // The objects whose `attribute` holds `value`, each once, in registry path order.
  std::span<const Entry> Find(std::string_view attribute, std::string_view value) const;
  size_t Size() const { return entries_.size(); }
  // Bytes of the index's own arrays.
  size_t Bytes() const { return entries_.size() * sizeof(Entry) + groups_.size() * sizeof(Group); }

 private:
  // The entries of one attribute and value: from `begin` to the next group's begin.
  struct Group {
    const char* valueData;  // the value as the registry holds it; compared in lower case
    uint32_t begin;
    uint16_t valueSize;  // a value is split at line feeds, and a line is shorter than 64 KiB
    uint16_t attribute;  // position in the sorted attribute list
    std::string_view value() const { return {valueData, valueSize}; }
  };

  std::vector<std::string_view> attributes_;
  std::vector<Group> groups_;   // sorted by attribute and value, and one past the last
  std::vector<Entry> entries_;  // by group, then object path
};

}  // namespace morvane
