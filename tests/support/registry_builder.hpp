// Registries for tests: loaded from a fixture or a data directory with the loader, or built by
// hand from (type, name, attributes) without it, with the key indexes that decoration fills, or
// made of the objects of others, as an incremental reload shares them.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/loader.hpp"
#include "registry/registry.hpp"
#include "support/support.hpp"

namespace morvane::test {

inline constexpr char kTestCommit[] = "0123456789abcdef0123456789abcdef01234567";

inline std::shared_ptr<const Registry> LoadDataDir(const std::string& dataDir,
                                                   const std::string& commit = kTestCommit) {
  return LoadRegistry(dataDir, commit);
}

// The fixture tests/fixtures/<name>, loaded once per test program (from any thread).
inline std::shared_ptr<const Registry> FixtureRegistry(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Registry>> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  auto& reg = loaded[name];
  if (!reg) reg = LoadDataDir(FixturePath(name) + "/data");
  return reg;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Builds a Registry the way a load does, in the types' own storage: objects in the order they
// were added, one schema per type with one key index per attribute name.
class RegistryBuilder {
 public:
  RegistryBuilder() : reg_(std::make_shared<Registry>()) { reg_->Commit = "0123abcd"; }

  RegistryBuilder& SetCommit(std::string commit) {
    reg_->Commit = std::move(commit);
    return *this;
  }

  RegistryBuilder& Type(std::string_view type) {
    if (reg_->Types.count(type)) return *this;
    std::string_view t = reg_->arena.Copy(type);
    auto rt = std::make_unique<RegType>();
    rt->Ref = t;
    reg_->Types.emplace(t, std::move(rt));
    auto ts = std::make_unique<RegTypeSchema>();
    ts->Ref = t;
    reg_->Schema.emplace(t, std::move(ts));
    return *this;
  }

  RegistryBuilder& Add(std::string_view type, std::string_view name, const Attrs& attrs) {
    Type(type);
    RegType& rt = *reg_->Types.find(type)->second;
    RegObject& obj = rt.storage->objectStore.emplace_back();
    obj.Ref = rt.storage->arena.Copy(std::string(type) + "/" + std::string(name));
    obj.Name = obj.Ref.substr(type.size() + 1);
    std::vector<RegAttribute> data;
    for (const auto& [k, v] : attrs)
      data.emplace_back(rt.storage->arena.Copy(k), rt.storage->values.Copy(v));
    obj.Data = rt.storage->attributeStore.Copy(data);
    RegTypeSchema& ts = *reg_->Schema.find(type)->second;
    for (const auto& a : obj.Data) {
      RegKeyIndex& ix = ts.KeyIndex[a.Key()];
      ix.Ref = a.Key();
      ix.KeyId = a.KeyId();
      ix.Type = ts.Ref;
    }
    rt.Objects.emplace(obj.Name, &obj);
    last_ = &obj;
    return *this;
  }

  // The object added last.
  const RegObject* Last() const { return last_; }
  std::shared_ptr<const Registry> Build() const { return reg_; }

 private:
  std::shared_ptr<Registry> reg_;
  const RegObject* last_ = nullptr;
};

// A registry that shares objects with others, at their addresses, as an incremental reload
// makes one: the objects of `from` that `keep` accepts and every object of `extra` (which
// replaces an object of `from` of the same path), with the types' key indexes of both, and the
// commit and digests of `from`. It keeps both alive.
inline std::shared_ptr<Registry> SharedRegistry(std::shared_ptr<const Registry> from,
                                                const std::function<bool(const RegObject&)>& keep,
                                                std::shared_ptr<const Registry> extra = nullptr) {
  struct Holder {
    Registry reg;
    std::shared_ptr<const Registry> from, extra;
  };
  auto h = std::make_shared<Holder>();
  Registry& reg = h->reg;
  reg.Commit = from->Commit;
  reg.CommitTime = from->CommitTime;
  reg.DataDigest = from->DataDigest;
  reg.DataRoot = from->DataRoot;
  auto addType = [&](const Registry& r, const RegType& t, bool all) {
    auto& type = reg.Types[t.Ref];
    if (!type) {
      type = std::make_unique<RegType>();
      type->Ref = t.Ref;
    }
    if (all) {
      for (const auto& [name, o] : t.Objects) type->Objects[name] = o;
    } else {
      // A copy keeps the order in which the map lists its objects, as a reload's does.
      type->Objects = t.Objects;
      std::erase_if(type->Objects, [&](const auto& e) { return !keep(*e.second); });
    }
    auto& schema = reg.Schema[t.Ref];
    if (!schema) schema = std::make_unique<RegTypeSchema>();
    if (const RegTypeSchema* s = r.FindSchema(t.Ref)) {
      schema->Ref = s->Ref;
      for (const auto& [k, a] : s->Attributes) schema->Attributes.emplace(k, a);
      for (const auto& [k, ix] : s->KeyIndex) schema->KeyIndex.emplace(k, ix);
    }
  };
  for (const auto& [name, t] : from->Types) addType(*from, *t, false);
  if (extra)
    for (const auto& [name, t] : extra->Types) addType(*extra, *t, true);
  h->from = std::move(from);
  h->extra = std::move(extra);
  return std::shared_ptr<Registry>(h, &h->reg);
}

// What turns `base` into `next` when both share their objects (SharedRegistry): the objects
// of each that the other does not hold at the same address.
inline RegistryDelta DeltaBetween(const Registry& base, const Registry& next) {
  RegistryDelta d;
  d.base = &base;
  auto missing = [](const Registry& a, const Registry& b, std::vector<const RegObject*>& out,
                    std::vector<std::string_view>& types) {
    for (const auto& [name, t] : a.Types) {
      const RegType* other = b.FindType(name);
      for (const auto& [n, o] : t->Objects) {
        bool same = false;
        if (other) {
          auto it = other->Objects.find(n);
          same = it != other->Objects.end() && it->second == o;
        }
        if (same) continue;
        out.push_back(o);
        types.push_back(t->Ref);
      }
    }
  };
  missing(base, next, d.removed, d.types);
  missing(next, base, d.added, d.types);
  std::sort(d.types.begin(), d.types.end());
  d.types.erase(std::unique(d.types.begin(), d.types.end()), d.types.end());
  return d;
}

// A registry of `like`'s commit, types and schema holding `objects` at their own addresses
// (objects of `like`, or of others that outlive the registry): what an incremental reload makes
// of the objects it takes over.
inline std::shared_ptr<Registry> RegistryHolding(const Registry& like,
                                                 const std::vector<const RegObject*>& objects) {
  auto reg = std::make_shared<Registry>();
  reg->Commit = like.Commit;
  for (const auto& [name, schema] : like.Schema)
    reg->Schema.emplace(name, std::make_unique<RegTypeSchema>(*schema));
  for (const auto& [name, type] : like.Types) {
    auto t = std::make_unique<RegType>();
    t->Ref = type->Ref;
    reg->Types.emplace(name, std::move(t));
  }
  for (const RegObject* o : objects) {
    auto t = reg->Types.find(o->Type());
    if (t != reg->Types.end()) t->second->Objects.emplace(o->Name, const_cast<RegObject*>(o));
  }
  return reg;
}

}  // namespace morvane::test
