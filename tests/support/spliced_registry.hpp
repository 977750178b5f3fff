// A registry as an incremental reload makes it, for tests of the sets patched from the set of
// the registry before: the objects of a full load `after` that equal objects of `before` (path,
// attributes and back-links, by the paths they name) are taken from `before`, at their
// addresses, and its Delta lists the others. The two registries stay alive as long as the
// spliced one.
#pragma once

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "registry/registry.hpp"

namespace morvane::test {

inline bool SameObject(const RegObject& a, const RegObject& b) {
  if (a.Ref != b.Ref || a.Data.size() != b.Data.size() || a.Backlinks.size() != b.Backlinks.size())
    return false;
  for (size_t i = 0; i < a.Data.size(); ++i)
    if (a.Data[i].Key() != b.Data[i].Key() || a.Data[i].Value() != b.Data[i].Value()) return false;
  return std::equal(a.Backlinks.begin(), a.Backlinks.end(), b.Backlinks.begin(), b.Backlinks.end(),
                    [](const RegObject* x, const RegObject* y) { return x->Ref == y->Ref; });
}

inline std::shared_ptr<const Registry> SpliceRegistry(std::shared_ptr<const Registry> before,
                                                      std::shared_ptr<const Registry> after) {
  // The objects of `before` taken over: equal to their successors, and referred to only by
  // objects taken over, so that their back-links name objects of the spliced registry.
  std::unordered_set<const RegObject*> kept;
  for (const auto& [name, type] : after->Types)
    if (const RegType* was = before->FindType(name))
      for (const auto& [oname, o] : type->Objects)
        if (auto it = was->Objects.find(oname);
            it != was->Objects.end() && SameObject(*it->second, *o))
          kept.insert(it->second);
  for (bool changed = true; changed;) {
    changed = false;
    std::erase_if(kept, [&](const RegObject* o) {
      for (const RegObject* b : o->Backlinks)
        if (!kept.contains(b)) return changed = true;
      return false;
    });
  }
  auto* r = new Registry();
  auto delta = std::make_shared<RegistryDelta>();
  delta->base = before.get();
  r->Commit = after->Commit;
  r->CommitTime = after->CommitTime;
  r->DataRoot = after->DataRoot;
  r->DataDigest = after->DataDigest;
  for (const auto& [name, schema] : after->Schema)
    r->Schema.emplace(name, std::make_unique<RegTypeSchema>(*schema));
  for (const auto& [name, type] : after->Types) {
    auto t = std::make_unique<RegType>();
    t->Ref = type->Ref;
    const RegType* was = before->FindType(name);
    for (const auto& [oname, o] : type->Objects) {
      RegObject* old = nullptr;
      if (was)
        if (auto it = was->Objects.find(oname); it != was->Objects.end()) old = it->second;
      if (old && kept.contains(old)) {
        t->Objects.emplace(old->Name, old);
        continue;
      }
      if (old) delta->removed.push_back(old);
      delta->added.push_back(o);
      t->Objects.emplace(oname, o);
    }
    r->Types.emplace(name, std::move(t));
  }
  for (const auto& [name, type] : before->Types) {
    const RegType* now = after->FindType(name);
    for (const auto& [oname, o] : type->Objects)
      if (!now || !now->Objects.contains(oname)) delta->removed.push_back(o);
  }
  for (const auto* list : {&delta->removed, &delta->added})
    for (const RegObject* o : *list) delta->types.push_back(o->Type());
  std::sort(delta->types.begin(), delta->types.end());
  delta->types.erase(std::unique(delta->types.begin(), delta->types.end()), delta->types.end());
  r->Delta = std::move(delta);
  return std::shared_ptr<const Registry>(r, [before, after](const Registry* p) { delete p; });
}

}  // namespace morvane::test
