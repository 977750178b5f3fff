// The in-memory registry: types, objects and their attributes, the parsed schema with the key
// index of every type, relations and back-links. A Registry is built completely by one load,
// published with one atomic store, and never changed afterwards; it is released with its last
// holder.
//
// Every text in a Registry (names, keys, values, paths) is a view into memory that the
// Registry owns (its arena, or the object files' contents read into it), so the views live
// exactly as long as the Registry.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane {

struct RegObject;
struct RegType;

struct RegAttribute {
  std::string_view Key;
  std::string_view Value;     // display value: link markup or the raw value
  std::string_view RawValue;  // the value as stored, continuation lines joined by "\n"
};

struct RegObject {
  std::string_view Ref;   // registry path: type name, "/", object name
  std::string_view Name;  // the object file's name
  std::vector<RegAttribute> Data;
  std::vector<const RegObject*> Backlinks;

  // The attributes whose Key equals `key`, in file order.
  std::vector<const RegAttribute*> GetKey(std::string_view key) const;
  // The one attribute named `key`; none (with the error entry "Unable to find unique key in
  // object") when there are none or several.
  const RegAttribute* GetSingleKey(std::string_view key) const;
};

struct RegType {
  std::string_view Ref;
  std::unordered_map<std::string_view, RegObject*> Objects;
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

  // The attributes of `object` named Ref, in file order (empty when it has none).
  std::vector<const RegAttribute*> Attributes(const RegObject* object) const;
  // Calls f(const RegAttribute&) for each of them, without allocating.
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

// Bump allocator for the texts of one Registry.
class Arena {
 public:
  char* Allocate(size_t n);
  std::string_view Copy(std::string_view s);
  size_t BytesUsed() const { return used_; }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t used_ = 0;
};

struct Registry {
  std::string Commit;
  std::unordered_map<std::string_view, std::unique_ptr<RegTypeSchema>> Schema;
  std::unordered_map<std::string_view, std::unique_ptr<RegType>> Types;

  // Storage for everything above.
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

std::string RegistryMakePath(std::string_view t, std::string_view o);
// Two parts when `p` holds exactly one "/", two empty texts otherwise.
std::pair<std::string_view, std::string_view> RegistrySplitPath(std::string_view p);

// The current registry; empty until the first load has completed.
std::shared_ptr<const Registry> CurrentRegistry();
void PublishRegistry(std::shared_ptr<const Registry> r);

}  // namespace morvane
