// The in-memory registry: types, objects and their attributes, the parsed schema with the key
// index of every type, relations and back-links. A Registry is built completely by one load,
// published with one atomic store, and never changed afterwards; it is released with its last
// holder.
//
// Every text in a Registry (names, keys, values, paths) is a view into memory that the
// Registry owns (its arenas and those of its types), so the views live exactly as long as the
// Registry.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morvane {

struct RegObject;
struct RegType;
struct RegTypeSchema;
class Arena;
class LinkTexts;

// Bump allocator for the texts of one Registry; released all at once with it.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  char* Allocate(size_t n);
  std::string_view Copy(std::string_view s);
  // One shared copy per distinct text: attribute keys repeat in every object.
  std::string_view Intern(std::string_view s);
  size_t BytesUsed() const { return used_; }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::unordered_set<std::string_view> interned_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t used_ = 0;
};

struct RegAttribute {
  std::string_view Key;
  std::string_view Value;     // display value: link markup or the raw value
  std::string_view RawValue;  // the value as stored, continuation lines joined by "\n"

  // Links the attribute to the first object named RawValue in one of `relations`: sets Value
  // to "[raw](path)" and records `parent` as a back-link of that object. False, and nothing
  // changed, when no related type has such an object.
  bool matchRelation(const RegObject* parent, const std::vector<const RegType*>& relations,
                     LinkTexts& links);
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

  // Adds `ref` unless it is there already.
  void addBacklink(const RegObject* ref);
};

struct Registry;

struct RegType {
  std::string_view Ref;
  std::unordered_map<std::string_view, RegObject*> Objects;

  // The objects that a load read into this type, and their texts. Each type has its own, so
  // that the types' directories can be read side by side.
  std::deque<RegObject> objectStore;
  Arena arena;

  // Reads every object file of the directory `path` into Objects, validated against `schema`
  // when there is one.
  // With a `root` (the real path of the data directory), a link among the entries is read
  // only when it resolves to a file below it.
  void loadObjects(const RegTypeSchema* schema, const std::string& path,
                   const std::string& root = "");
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

  // The attributes that the schema allows (declared, or a Key beginning with "x-"), in the
  // order given; each one dropped is logged as "Schema validation failed".
  std::vector<RegAttribute> validate(std::vector<RegAttribute> attributes) const;
  // Records in KeyIndex that `object` has `attribute`.
  void addKeyIndex(const RegObject* object, const RegAttribute& attribute);
};

// The link markup "[name](path)" of each object that values link to. A value links only when
// it is exactly the object's name, so all links to one object share one text, built once.
class LinkTexts {
 public:
  explicit LinkTexts(Arena& arena) : arena_(arena) {}
  std::string_view For(const RegObject& target);

 private:
  Arena& arena_;
  std::unordered_map<const RegObject*, std::string_view> texts_;
};

struct Registry {
  std::string Commit;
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

  // Load steps, in the order a load runs them.
  // Reads the directory of `typeName` below the data directory `path` into its RegType, which
  // must be in Types; validated when the type has a schema. Types may be read concurrently.
  void loadType(std::string_view typeName, const std::string& path);
  // Fills Schema from the objects of the type "schema" and adds every type it names to Types.
  void parseSchema();
  // Sets every Value, fills every key index and records back-links.
  void decorate();
};

std::string RegistryMakePath(std::string_view t, std::string_view o);
// Two parts when `p` holds exactly one "/", two empty texts otherwise.
std::pair<std::string_view, std::string_view> RegistrySplitPath(std::string_view p);

}  // namespace morvane
