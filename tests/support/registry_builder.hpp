// Registries for tests: loaded from a fixture or a data directory with the loader, or built by
// hand from (type, name, attributes) without it, with the key indexes that decoration fills.
#pragma once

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

}  // namespace morvane::test
