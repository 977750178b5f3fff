// One registry as the query API reads it: the registry and what is derived from it once per
// registry rather than per request. Scans walk each type's objects as a flat list in path
// order (the tables' own nodes lie scattered in memory, and a scan over them waits on each
// one); the answers that depend on nothing but the registry are rendered ready to send.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

class RegistryView {
 public:
  // The view of `reg`: the one Prepare made, or the one of the registry before it for requests
  // that took theirs just before a reload; any other is made here, and kept only while `reg`
  // is the published registry. `reg` may be empty (before the first load), which reads as a
  // registry without types. The view does not keep the registry alive: the caller holds `reg`
  // for as long as it uses the view.
  static std::shared_ptr<const RegistryView> Of(const std::shared_ptr<const Registry>& reg);
  // Makes the view of a registry about to be published, so that no request has to; the view
  // it replaces stays for the requests still on the registry before.
  static std::shared_ptr<const RegistryView> Prepare(const std::shared_ptr<const Registry>& reg);

  explicit RegistryView(const std::shared_ptr<const Registry>& reg);

  const Registry& Reg() const { return *reg_; }
  // Every type, by name.
  const std::vector<const RegType*>& Types() const { return types_; }
  // The objects of `type` (a type of this registry), in path order.
  const std::vector<const RegObject*>& Objects(const RegType* type) const;
  // The type counts answer and the commit answer, as JSON.
  const std::shared_ptr<const std::string>& TypeCounts() const { return typeCounts_; }
  const std::shared_ptr<const std::string>& Meta() const { return meta_; }

 private:
  bool isOf(const std::shared_ptr<const Registry>& reg) const;

  const Registry* reg_;
  std::weak_ptr<const Registry> owner_;  // told apart by owner, not by address
  std::vector<const RegType*> types_;
  std::unordered_map<const RegType*, std::vector<const RegObject*>> objects_;
  std::shared_ptr<const std::string> typeCounts_;
  std::shared_ptr<const std::string> meta_;
};

}  // namespace morvane
