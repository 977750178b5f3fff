// The registry model: types, objects and their attributes, the parsed schema with the key index
// of every type, relations and back-links, and the look-ups on them. A Registry is built
// completely by one load (registry/loader.hpp), published in one step (registry/current.hpp),
// and never changed afterwards; it is released with its last holder.
//
// Every text in a Registry (names, keys, values, paths) is a view into memory that the
// Registry owns (its arenas and those of its types), so the views live exactly as long as the
// Registry. A registry made by an incremental reload (registry/incremental.hpp) shares with the
// one before it every type and object the commit left alone, and holds the storage of the
// types it replaced (keptStorage): objects it took over may point into it.
//
// A back-link is read for the Ref and Name of the referring object only; what else it needs of
// that object it takes from the registry by Ref. An incremental reload leaves a back-link
// pointing to the copy of the referring object it had as long as the object links here: when
// the object's file changes, or its back-links do, the new registry holds a new copy of it, and
// the back-links that others have of it go on pointing to an earlier one, with the same Ref.
// Were it otherwise, replacing one object would replace everything that it links to, and
// everything linking to those, and every change would copy the back-links of an object that
// a great many link to (a registry object that every object names as its source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/arena.hpp"
#include "registry/dir_stamp.hpp"
#include "registry/problems.hpp"

namespace morvane {

struct RegObject;
struct RegType;

namespace attribute_keys {
// The texts of the process's table of attribute keys (registry.cpp), read on request paths
// with one load. The array is reserved whole for the width of a key number; only the pages
// that hold keys are ever touched, so a few hundred keys take a page or two.
inline constexpr uint32_t kCapacity = 1u << 20;
extern std::string_view texts[kCapacity];
}  // namespace attribute_keys

// An attribute in 16 bytes: a registry of a million objects holds several million of them.
// The key is a number in the process's table of attribute keys (there are few distinct keys,
// and they repeat in every object). The display value differs from the raw value only for a
// link, whose markup "[raw](type/raw)" holds the raw value: the raw value is then read from
// inside the markup, and the display value is the markup around it.
class RegAttribute {
 public:
  RegAttribute() = default;
  // An attribute whose display value is its raw value. The texts must outlive it.
  RegAttribute(std::string_view key, std::string_view raw);
  // An attribute whose display value is `value`: `raw` itself, or the link markup of `raw`.
  RegAttribute(std::string_view key, std::string_view value, std::string_view raw);

  std::string_view Key() const { return AttributeKeyText(key_); }
  // The value as stored, continuation lines joined by "\n".
  std::string_view RawValue() const { return {raw_, size_}; }
  // The display value: link markup "[raw](path)" or the raw value.
  std::string_view Value() const {
    if (link_ == 0) return RawValue();
    return {raw_ - 1, 2 * size_ + link_};
  }
  // The number of Key() in the table of attribute keys: equal numbers, equal keys.
  uint32_t KeyId() const { return key_; }
  bool IsLink() const { return link_ != 0; }
  // The registry path of the object a link names, read from its markup; empty for no link.
  std::string_view LinkTarget() const {
    if (link_ == 0) return {};
    return {raw_ + size_ + 2, size_ + link_ - 4};
  }

  // Makes the display value `markup`, link markup that begins with "[" and RawValue() and is
  // longer than twice it by less than 4096. Returns false, changing nothing, when it is not.
  bool SetLink(std::string_view markup);

  // Reads the raw value from `copy` from now on, which must hold the same text; a link keeps
  // reading it from its markup.
  void MoveRawValue(std::string_view copy) {
    if (link_ == 0 && copy.size() == size_) raw_ = copy.data();
  }

  // The same key with the raw value `raw` and no link: an attribute taken over by a later
  // load before that load decorates it.
  RegAttribute Unlinked(std::string_view raw) const {
    RegAttribute a = *this;
    a.raw_ = raw.data();
    a.size_ = static_cast<uint32_t>(raw.size());
    a.link_ = 0;
    return a;
  }

  // The number of `key` in the table of attribute keys, entered when it is new.
  static uint32_t InternKey(std::string_view key);
  // The key numbered `id`.
  static std::string_view AttributeKeyText(uint32_t id) { return attribute_keys::texts[id]; }

 private:
  const char* raw_ = nullptr;
  uint32_t size_ = 0;
  uint32_t key_ : 20 = 0;
  // Bytes of the markup beyond twice the raw value; 0 when there is no link.
  uint32_t link_ : 12 = 0;
};

// The back-links of an object, in 16 bytes: one run of them, or, for an object that a great
// many link to once an incremental reload has changed its list, runs of them that the versions
// of the list share, so that a change copies one run instead of the whole list. Iterated as one
// list; no run is empty.
class RegBacklinks {
 public:
  using Run = std::span<const RegObject* const>;

  RegBacklinks() = default;
  RegBacklinks(const RegObject* const* items, size_t size)
      : data_(items), size_(static_cast<uint32_t>(size)) {}
  // The runs in order, which must outlive the list, and their total size.
  static RegBacklinks OfRuns(std::span<const Run> runs, size_t size) {
    RegBacklinks b;
    b.data_ = runs.data();
    b.size_ = static_cast<uint32_t>(size);
    b.runs_ = static_cast<uint32_t>(runs.size());
    return b;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The runs in order: the one list itself when it is not made of runs.
  size_t RunCount() const { return runs_ != 0 ? runs_ : size_ != 0; }
  Run RunAt(size_t i) const {
    if (runs_ == 0) return {static_cast<const RegObject* const*>(data_), size_};
    return static_cast<const Run*>(data_)[i];
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = const RegObject*;
    using difference_type = std::ptrdiff_t;
    using pointer = const RegObject* const*;
    using reference = const RegObject*;
    iterator() = default;
    const RegObject* operator*() const { return *at_; }
    iterator& operator++() {
      if (++at_ == end_ && run_ != last_) {
        ++run_;
        at_ = run_->data();
        end_ = at_ + run_->size();
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    friend class RegBacklinks;
    const Run* run_ = nullptr;
    const Run* last_ = nullptr;
    const RegObject* const* at_ = nullptr;
    const RegObject* const* end_ = nullptr;
  };

  iterator begin() const {
    iterator it;
    if (runs_ == 0) {
      it.at_ = static_cast<const RegObject* const*>(data_);
      it.end_ = it.at_ + size_;
      return it;
    }
    const Run* runs = static_cast<const Run*>(data_);
    it.run_ = runs;
    it.last_ = runs + runs_ - 1;
    it.at_ = runs->data();
    it.end_ = it.at_ + runs->size();
    return it;
  }
  iterator end() const {
    iterator it;
    if (runs_ == 0) {
      it.at_ = static_cast<const RegObject* const*>(data_) + size_;
      return it;
    }
    const Run& last = static_cast<const Run*>(data_)[runs_ - 1];
    it.at_ = last.data() + last.size();
    return it;
  }

 private:
  const void* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t runs_ = 0;  // 0: data_ is the one list
};

struct RegObject {
  std::string_view Ref;   // registry path: type name, "/", object name
  std::string_view Name;  // the object file's name
  // Both lists lie in the storage of the object's type (RegTypeStorage), or of an earlier
  // version of it.
  std::span<const RegAttribute> Data;
  // Each referring object once, in the order of their registry paths. Only Ref and Name of a
  // back-link are to be read (see the top of this file).
  RegBacklinks Backlinks;

  // The type name: Ref up to its "/".
  std::string_view Type() const { return Ref.substr(0, Ref.find('/')); }

  // The attributes whose Key equals `key`, in file order.
  std::vector<const RegAttribute*> GetKey(std::string_view key) const;
  // The one attribute named `key`; none (with the error entry "Unable to find unique key in
  // object") when there are none or several.
  const RegAttribute* GetSingleKey(std::string_view key) const;
};

// The objects that a load read or made for one type, and their texts. Each type has its own,
// so that the types' directories can be read side by side: `arena` holds the object paths and
// the link markup of the type's objects, `values` the raw values. Shared: a later version of the
// type made by an incremental reload keeps it alive (Registry::keptStorage) for the objects it
// took over.
struct RegTypeStorage {
  std::deque<RegObject> objectStore;
  Arena arena;
  Arena values;
  // The attributes and back-links of the type's objects, and the lists of runs of back-links.
  Slab<RegAttribute> attributeStore;
  std::vector<const RegObject*> backlinkStore;
  Slab<RegBacklinks::Run> backlinkRuns;
};

struct RegType {
  std::string_view Ref;
  std::unordered_map<std::string_view, RegObject*> Objects;

  std::shared_ptr<RegTypeStorage> storage = std::make_shared<RegTypeStorage>();
  // The digest of the names and bytes of the files the load read for this type, in name order
  // (0 when its directory could not be listed).
  uint64_t digest = 0;
  // With KeepFileDigests (registry/loader.hpp): every object of the type in name order, with
  // the digest of its file's bytes (0 for a file that could not be read), which a later load
  // takes over for the files a commit left alone; empty otherwise. A type made by an
  // incremental reload holds in its storage only the objects it made, so this is its one list
  // of all of them.
  struct File {
    RegObject* object = nullptr;
    uint64_t digest = 0;
  };
  std::vector<File> files;
  // By key number: how many attributes of the type's objects have the key. The type's key
  // index holds exactly the keys counted here.
  std::vector<uint32_t> keyUses;
  // Whether the directory held a link among its entries: a link's target can change without
  // the link itself changing.
  bool hasLinks = false;
  // The findings of the type's last reading and of its decoration, until the load merges them
  // into the registry's.
  ProblemList problems;
};

struct RegAttributeSchema {
  std::vector<std::string_view> Fields;
  std::vector<const RegType*> Relations;
};

// Index of one attribute name within one type: it exists when some object of the type has
// attributes of that name. A type's key index is filled in the order of the key texts, so that
// it is the same for the same objects however they were loaded. The objects that have them are
// those of the type, in the order of its Objects, for which ForEach finds any: a list of them would
// cost a pointer per object and name, tens of megabytes at a million objects.
struct RegKeyIndex {
  std::string_view Ref;
  // The type whose objects have the attribute.
  std::string_view Type;
  // The number of Ref in the table of attribute keys.
  uint32_t KeyId = 0;

  // Calls f(const RegAttribute&) for each attribute of `object` named Ref, in file order,
  // without allocating.
  template <typename F>
  void ForEach(const RegObject* object, F&& f) const {
    for (const auto& a : object->Data)
      if (a.KeyId() == KeyId) f(a);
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

// How a registry made by an incremental reload differs from the registry it was made from.
// Every object of the base that `removed` does not list is an object of the new registry at
// the same address, with the same attributes and back-links; every object of the new registry
// that `added` does not list is one of the base's. An object whose file changed, whose values
// link otherwise (an object they name came or went), or whose back-links changed is listed in
// both: the old one removed, the new one added. A back-link, even of an object not listed, may
// point to a removed object: an earlier copy with the Ref of the current one (see the top of
// this file). The types that `types` does not name are the base's, at their address.
struct RegistryDelta {
  // The registry this one was made from. Only compared, never read through: a derived set
  // built from exactly this registry (which it holds alive itself) may be patched with the
  // lists below; any other is built again.
  const struct Registry* base = nullptr;
  std::vector<const RegObject*> removed;  // objects of the base, in no set order
  std::vector<const RegObject*> added;    // objects of the new registry, in no set order
  // The names of the types that hold a removed or an added object, sorted, each once.
  std::vector<std::string_view> types;
};

struct Registry {
  std::string Commit;
  // The commit's committer date in Unix seconds; 0 when unknown.
  int64_t CommitTime = 0;
  // The real path of the registry directory (the working copy) the registry was loaded from;
  // nothing is read from outside it, whatever links the working copy holds. Empty for a
  // registry made by hand.
  std::string DataRoot;
  // A digest of every file the load read (type and file names included): it names the data in
  // the answers' validators when there is no commit to name it.
  uint64_t DataDigest = 0;
  // Whether the load found the data directory as the commit holds it, no file edited and none
  // that git does not track (asked only when reloads are incremental): only such a registry
  // can be the base of an incremental reload, which takes over every file the next commit
  // leaves alone.
  bool ReadAsCommitted = false;
  // Shared as the types are: the schema of a type is taken over while what it refers to is.
  std::unordered_map<std::string_view, std::shared_ptr<RegTypeSchema>> Schema;
  // Shared: an incremental reload takes the types that a commit left alone over whole, at the
  // address they have. Nothing changes a type once its registry is built.
  std::unordered_map<std::string_view, std::shared_ptr<RegType>> Types;
  // Set by an incremental reload that shares objects with the registry before it; null after
  // a full load. The derived sets of the load read it; the load drops it once they are built.
  std::shared_ptr<const RegistryDelta> Delta;
  // After an incremental reload: the storage of the earlier versions of the types it replaced
  // (and what the registries before it kept), which the objects taken over still point into:
  // back-links to earlier copies, link texts, values.
  std::vector<std::shared_ptr<const RegTypeStorage>> keptStorage;
  // The bytes of type storage the last full load made, and those that the incremental reloads
  // since have added: what the registry keeps alive beyond its live data is at most the latter.
  uint64_t loadedBytes = 0;
  uint64_t addedBytes = 0;
  // By type name: the type's directory as an incremental reload saw it just before a listing
  // that found exactly the names of the type's objects (none when it was not listed so, or
  // changed too recently to be trusted), for the next reload to compare with.
  std::unordered_map<std::string, DirStamp> listedDirs;
  // What the load found wrong with the data (registry/problems.hpp), by object path; during
  // the load, the findings of the schema.
  ProblemList Problems;

  // Storage for what is not a type's own: schema and link texts.
  Arena arena;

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

// The bytes that `storage` holds (objects, attributes, texts, back-links).
uint64_t StorageBytes(const RegTypeStorage& storage);

// The registry path of object `o` of type `t`: "t/o".
std::string RegistryMakePath(std::string_view t, std::string_view o);
// Whether the paths of the objects of type `a` come before those of type `b`: a type's paths
// share the prefix "type/", so types compare as their names followed by "/".
bool RegistryTypeOrder(std::string_view a, std::string_view b);
// Two parts when `p` holds exactly one "/", two empty texts otherwise.
std::pair<std::string_view, std::string_view> RegistrySplitPath(std::string_view p);

}  // namespace morvane
