// The registry model: types, objects and their attributes, the parsed schema with the key index
// of every type, relations and back-links, and the look-ups on them. A Registry is built
// completely by one load (registry/loader.hpp), published in one step (registry/current.hpp),
// and never changed afterwards; it is released with its last holder.
//
// Every text in a Registry (names, keys, values, paths) is a view into memory that the
// Registry owns (its arenas and those of its types), so the views live exactly as long as the
// Registry.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/arena.hpp"

namespace morvane {

struct RegObject;
struct RegType;

struct RegAttribute {
  std::string_view Key;
  std::string_view Value;     // display value: link markup "[raw](path)" or the raw value
  std::string_view RawValue;  // the value as stored, continuation lines joined by "\n"
};

struct RegObject {
  std::string_view Ref;   // registry path: type name, "/", object name
  std::string_view Name;  // the object file's name
  std::vector<RegAttribute> Data;
  std::vector<const RegObject*> Backlinks;  // each referring object once

  // The attributes whose Key equals `key`, in file order.
  std::vector<const RegAttribute*> GetKey(std::string_view key) const;
  // The one attribute named `key`; none (with the error entry "Unable to find unique key in
  // object") when there are none or several.
  const RegAttribute* GetSingleKey(std::string_view key) const;
};

struct RegType {
  std::string_view Ref;
  std::unordered_map<std::string_view, RegObject*> Objects;

  // The objects that a load read into this type, and their texts. Each type has its own, so
  // that the types' directories can be read side by side.
  std::deque<RegObject> objectStore;
  Arena arena;
};

struct RegAttributeSchema {
  std::vector<std::string_view> Fields;
  std::vector<const RegType*> Relations;
};

// Index of one attribute name within one type: every object of the type that has attributes
// of that name, in the order decoration met them.
struct RegKeyIndex {
  std::string_view Ref;
  std::vector<const RegObject*> ObjectList;

  // Calls f(const RegAttribute&) for each attribute of `object` named Ref, in file order,
  // without allocating.
  template <typename F>
  void ForEach(const RegObject* object, F&& f) const {
    for (const auto& a : object->Data)
      if (a.Key == Ref) f(a);
  }
};

struct RegTypeSchema {
  std::string_view Ref;
  std::unordered_map<std::string_view, RegAttributeSchema> Attributes;
  std::unordered_map<std::string_view, RegKeyIndex> KeyIndex;

  const RegKeyIndex* FindIndex(std::string_view key) const {
    auto it = KeyIndex.find(key);
    return it == KeyIndex.end() ? nullptr : &it->second;
  }
};

struct Registry {
  std::string Commit;
  // The commit's committer date in Unix seconds; 0 when unknown.
  int64_t CommitTime = 0;
  // The real path of the data directory the registry was loaded from; nothing is read from
  // outside it, whatever links the working copy holds.
  std::string DataRoot;
  std::unordered_map<std::string_view, std::unique_ptr<RegTypeSchema>> Schema;
  std::unordered_map<std::string_view, std::unique_ptr<RegType>> Types;

  // Storage for what is not a type's own: schema and link texts, objects made by hand.
  Arena arena;
  std::deque<RegObject> objectStore;

  const RegObject* GetObject(std::string_view path) const;
  const RegType* FindType(std::string_view name) const {
    auto it = Types.find(name);
    return it == Types.end() ? nullptr : it->second.get();
  }
  const RegTypeSchema* FindSchema(std::string_view name) const {
    auto it = Schema.find(name);
    return it == Schema.end() ? nullptr : it->second.get();
  }
};

// The registry path of object `o` of type `t`: "t/o".
std::string RegistryMakePath(std::string_view t, std::string_view o);
// Two parts when `p` holds exactly one "/", two empty texts otherwise.
std::pair<std::string_view, std::string_view> RegistrySplitPath(std::string_view p);

}  // namespace morvane
