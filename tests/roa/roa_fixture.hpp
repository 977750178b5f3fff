// Hand-built registries and filter lists for the ROA tests, without the loader.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "roa/current.hpp"
#include "support/support.hpp"

namespace morvane::test {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Builds a Registry whose route and route6 types have schemas and key indexes filled the way
// decoration fills them: one index per attribute name, objects in the order they were added.
class RegistryBuilder {
 public:
  RegistryBuilder() : held_(std::make_shared<Held>()), reg_(&held_->reg) {
    reg_->Commit = "0123abcd";
  }

  RegistryBuilder& Type(const std::string& type) {
    std::string_view t = keep(type);
    if (!reg_->Types.count(t)) {
      auto rt = std::make_unique<RegType>();
      rt->Ref = t;
      reg_->Types.emplace(t, std::move(rt));
      auto ts = std::make_unique<RegTypeSchema>();
      ts->Ref = t;
      reg_->Schema.emplace(t, std::move(ts));
    }
    return *this;
  }

  RegistryBuilder& Add(const std::string& type, const std::string& name, const Attrs& attrs) {
    Type(type);
    RegObject& obj = reg_->objectStore.emplace_back();
    obj.Name = keep(name);
    obj.Ref = keep(type + "/" + name);
    std::vector<RegAttribute> data;
    for (const auto& [k, v] : attrs) data.emplace_back(keep(k), keep(v));
    obj.Data = reg_->KeepAttributes(std::move(data));
    RegTypeSchema& ts = *reg_->Schema.at(type);
    for (const auto& a : obj.Data) {
      RegKeyIndex& ix = ts.KeyIndex[a.Key()];
      ix.Ref = a.Key();
      ix.KeyId = a.KeyId();
      ix.Type = ts.Ref;
    }
    reg_->Types.at(type)->Objects.emplace(obj.Name, &obj);
    return *this;
  }

  // The registry keeps its texts alive.
  std::shared_ptr<const Registry> Build() const { return {held_, reg_}; }

 private:
  struct Held {
    std::deque<std::string> texts;
    Registry reg;
  };
  std::string_view keep(const std::string& s) { return held_->texts.emplace_back(s); }

  std::shared_ptr<Held> held_;
  Registry* reg_;
};

// A data directory with the two filter lists.
struct FilterDir {
  FilterDir(std::string_view v4, std::string_view v6) {
    dir.Write("filter.txt", v4);
    dir.Write("filter6.txt", v6);
  }
  TempDir dir;
  const std::string& path() const { return dir.path(); }
};

// Sets the log level for one test and restores it.
struct ScopedLevel {
  explicit ScopedLevel(log::Level l) : saved(log::GetLevel()) { log::SetLevel(l); }
  ~ScopedLevel() { log::SetLevel(saved); }
  log::Level saved;
};

// Clears the published set and document around a test.
struct ScopedPublication {
  ScopedPublication() { reset(); }
  ~ScopedPublication() { reset(); }
  static void reset() { PublishROA(nullptr); }
};

// The set of the published document, or none.
inline std::shared_ptr<const ROA> PublishedSet() {
  auto doc = CurrentROA();
  return doc ? doc->Set : nullptr;
}

}  // namespace morvane::test
