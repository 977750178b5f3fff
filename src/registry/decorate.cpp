// Decoration: display values with links to related objects, key indexes and back-links.
#include <algorithm>
#include <cstring>

#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "registry/sync.hpp"

namespace morvane {

namespace {

struct Related {
  RegObject* object = nullptr;
  const RegType* type = nullptr;
};

// The object of the first type in `relations` that has one named exactly `raw`.
Related findRelated(std::string_view raw, const std::vector<const RegType*>& relations) {
  for (const RegType* type : relations) {
    auto it = type->Objects.find(raw);
    if (it != type->Objects.end()) return {it->second, type};
  }
  return {};
}

// A value that names a related object. Its link text and the back-link are made by the
// thread that handles the target's type.
struct PendingLink {
  RegObject* target;
  const RegObject* parent;
  RegAttribute* attribute;
};

// One type's share of decoration: the values and key index of its objects, and the links
// they make, held by the type of their target (its index in the shares). Shares of
// different types touch different records, so they run side by side.
struct TypeShare {
  RegType* type = nullptr;
  RegTypeSchema* schema = nullptr;
  const std::unordered_map<const RegType*, size_t>* shareOf = nullptr;
  std::vector<std::vector<PendingLink>> links;
  size_t attributes = 0;
  size_t matched = 0;

  void run() {
    links.resize(shareOf->size());
    for (auto& [name, object] : type->Objects) {
      for (RegAttribute& a : object->Data) {
        ++attributes;
        Related target = related(object, a);
        if (target.object == nullptr) {
          a.Value = a.RawValue;
          continue;
        }
        ++matched;
        links[shareOf->at(target.type)].push_back({target.object, object, &a});
      }
    }
  }

  // Only the type schema can lack a type schema (no schema object describes it). Its
  // objects keep their values as display values; with no schema there is no key index to
  // fill, so they are left out of the indexes.
  Related related(const RegObject* object, const RegAttribute& a) {
    if (schema == nullptr) return {};
    schema->addKeyIndex(object, a);
    auto declared = schema->Attributes.find(a.Key);
    if (declared == schema->Attributes.end()) return {};
    return findRelated(a.RawValue, declared->second.Relations);
  }
};

}  // namespace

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
  Related target = findRelated(RawValue, relations);
  if (target.object == nullptr) return false;
  Value = links.For(*target.object);
  target.object->addBacklink(parent);
  return true;
}

// matchRelation for every attribute, in two rounds of one type per thread: the first finds
// what each value names, the second makes the link texts and back-links of each target type.
void Registry::decorate() {
  std::vector<TypeShare> shares;
  std::unordered_map<const RegType*, size_t> shareOf;
  shares.reserve(Types.size());
  for (auto& [typeName, type] : Types) {
    auto found = Schema.find(type->Ref);
    shareOf.emplace(type.get(), shares.size());
    TypeShare& share = shares.emplace_back();
    share.type = type.get();
    share.schema = found == Schema.end() ? nullptr : found->second.get();
    share.shareOf = &shareOf;
  }
  RunSideBySide(shares.size(), [&](size_t i) { shares[i].run(); });

  RunSideBySide(shares.size(), [&](size_t i) {
    // One link text per target, in its own type's storage.
    LinkTexts texts(shares[i].type->arena);
    // In a fixed order, each referring object's links together: each target's back-links
    // come in one order, and addBacklink sees a repeat only at the end.
    for (TypeShare& share : shares) {
      for (const PendingLink& l : share.links[i]) {
        l.attribute->Value = texts.For(*l.target);
        l.target->addBacklink(l.parent);
      }
      std::vector<PendingLink>().swap(share.links[i]);
    }
    for (auto& [name, object] : shares[i].type->Objects) object->Backlinks.shrink_to_fit();
    // The lists grew one entry at a time; a published registry keeps them for a long while.
    if (RegTypeSchema* schema = shares[i].schema)
      for (auto& [key, index] : schema->KeyIndex) index.ObjectList.shrink_to_fit();
  });

  size_t attributes = 0, matched = 0;
  for (const TypeShare& share : shares) {
    attributes += share.attributes;
    matched += share.matched;
  }
  log::Debug("Decoration complete", {{"attributes", attributes}, {"matched", matched}});
}

}  // namespace morvane
