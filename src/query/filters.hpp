// Query patterns and the filters that resolve them against the registry snapshot of one
// request: types, objects, key indexes and attribute values. The filters only read the
// registry, keep no state, and return references into the snapshot that the caller holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/view.hpp"
#include "registry/registry.hpp"

namespace morvane {

// One path segment of a registry query. A leading "*" makes it a wildcard: the rest,
// lower-cased, is a needle searched anywhere in the lower-cased candidate, and "*" alone
// selects everything. Any other text is an exact, case-sensitive name; a star after the first
// character is an ordinary character.
class Pattern {
 public:
  explicit Pattern(std::string_view text);

  bool IsExact() const { return exact_; }
  bool IsAll() const { return !exact_ && text_.empty(); }
  // The name of an exact pattern, or the lower-cased needle of a wildcard.
  std::string_view Text() const { return text_; }
  // Whether the lower-cased `candidate` contains the needle (wildcards only). `scratch` is the
  // caller's buffer for the lower-cased text.
  bool Contains(std::string_view candidate, std::string& scratch) const;

 private:
  std::string text_;
  bool exact_;
  bool caseFree_;  // the needle holds nothing that lower-casing touches
};

using TypeList = std::vector<const RegType*>;
using ObjectList = std::vector<const RegObject*>;
using KeyIndexList = std::vector<const RegKeyIndex*>;

// One selected value of the attribute view.
struct AttributeValue {
  std::string_view path;  // registry path of the object
  std::string_view key;
  std::string_view value;
};
// The attribute view (registry path → key → values), flattened: sorted by path, then by key,
// and the values of one object and key in file order. Empty when nothing was selected.
using AttributeMap = std::vector<AttributeValue>;

// The types of the registry that `filter` selects; wildcards give them in name order.
TypeList filterTypes(const RegistryView& reg, std::string_view filter);
// The objects of `rtypes` (types of the same registry) that `filter` selects, type by type;
// a wildcard searches the whole registry path (through the path index when the needle is long
// enough) and gives each type's objects in path order.
ObjectList filterObjects(const RegistryView& reg, const TypeList& rtypes, std::string_view filter);
// The objects that filterObjects selects, or, for the pattern "*" and a wildcard `valueFilter`
// that the value index covers, only those of them that may hold a value it selects: the ones
// filterAttributes may find something in. `any` tells whether filterObjects selects any object.
ObjectList filterObjectsByValue(const RegistryView& reg, const TypeList& rtypes,
                                std::string_view filter, std::string_view valueFilter, bool& any);
// The key indexes of the schemas of `rtypes` that `filter` selects.
KeyIndexList filterKeys(const RegistryView& reg, const TypeList& rtypes, std::string_view filter);
// Whether the raw value of `attribute` equals `filter` (`isExact`) or, lower-cased, contains
// `filter`, which the caller has lower-cased.
bool matchAttribute(const RegAttribute& attribute, std::string_view filter, bool isExact);
// The values of `objects` under the keys `ix` whose raw value `filter` selects; the raw or the
// decorated value as `raw` says.
AttributeMap filterAttributes(const KeyIndexList& ix, const ObjectList& objects,
                              std::string_view filter, bool raw);

// `types` in the order of their objects' paths ("route-set/..." before "route/..."), which
// differs from the order of their names: the objects of such a list, type by type, are then
// in path order, and need no sort.
void orderByPath(TypeList& types);

// The values that filterAttributes selects, one object at a time, in the same order: an answer
// over the whole registry then holds the values of one object at a time, not a copy of them
// all. The registry behind `ix` and `objects` stays while the walk is used.
class AttributeWalk {
 public:
  AttributeWalk(const KeyIndexList& ix, ObjectList objects, std::string_view filter, bool raw);
  ~AttributeWalk();
  AttributeWalk(AttributeWalk&&) noexcept;
  AttributeWalk& operator=(AttributeWalk&&) noexcept;

  // Replaces `out` by the selected values of the next object that has any, sorted by key, the
  // values of one key in file order; false, with `out` empty, when no such object is left.
  bool Next(AttributeMap& out);

  struct Group;  // the selected keys of one type

 private:
  std::vector<Group> groups_;
  ObjectList objects_;
  Pattern filter_;
  bool raw_;
  size_t next_ = 0;
  const Group* group_ = nullptr;  // the group of the last object's type
};

}  // namespace morvane
