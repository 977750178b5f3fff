// Decoration: display values with links to related objects, key indexes and back-links.
#include <cstring>

#include "platform/log.hpp"
#include "registry/registry.hpp"

namespace morvane {

std::string_view LinkTexts::For(const RegObject& target) {
  auto [it, created] = texts_.try_emplace(&target);
  if (!created) return it->second;
  std::string_view name = target.Name, ref = target.Ref;
  // Nothing escaped.
  char* markup = arena_.Allocate(name.size() + ref.size() + 4);
  char* at = markup;
  *at++ = '[';
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  *at++ = ']';
  *at++ = '(';
  std::memcpy(at, ref.data(), ref.size());
  at += ref.size();
  *at++ = ')';
  it->second = {markup, static_cast<size_t>(at - markup)};
  return it->second;
}

bool RegAttribute::matchRelation(const RegObject* parent,
                                 const std::vector<const RegType*>& relations, LinkTexts& links) {
  for (const RegType* type : relations) {
    auto it = type->Objects.find(RawValue);
    if (it == type->Objects.end()) continue;
    RegObject* target = it->second;
    Value = links.For(*target);
    target->addBacklink(parent);
    return true;
  }
  return false;
}

void Registry::decorate() {
  size_t attributes = 0;
  size_t matched = 0;
  LinkTexts links(arena);
  for (auto& [typeName, type] : Types) {
    // Only the type schema can lack a type schema (no schema object describes it). Its
    // objects keep their values as display values; with no schema there is no key index
    // to fill, so they are left out of the indexes.
    auto found = Schema.find(type->Ref);
    RegTypeSchema* schema = found == Schema.end() ? nullptr : found->second.get();
    for (auto& [objectName, object] : type->Objects) {
      for (RegAttribute& a : object->Data) {
        ++attributes;
        bool linked = false;
        if (schema != nullptr) {
          schema->addKeyIndex(object, a);
          auto declared = schema->Attributes.find(a.Key);
          if (declared != schema->Attributes.end())
            linked = a.matchRelation(object, declared->second.Relations, links);
        }
        if (linked)
          ++matched;
        else
          a.Value = a.RawValue;
      }
    }
  }
  // The lists grew one entry at a time; a published registry keeps them for a long while.
  for (auto& [name, schema] : Schema)
    for (auto& [key, index] : schema->KeyIndex) index.ObjectList.shrink_to_fit();
  log::Debug("Decoration complete", {{"attributes", attributes}, {"matched", matched}});
}

}  // namespace morvane
