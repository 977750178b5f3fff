// Decoration: display values with links to related objects, key indexes and back-links.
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

// A back-link found while walking the referring object's type, added once every type has
// been walked.
struct PendingLink {
  Related target;
  const RegObject* parent;
};

// One type's share of decoration: the values and key index of its objects, and the
// back-links that they make to objects of any type. Shares of different types touch
// different records, so they run side by side.
struct TypeShare {
  RegType* type = nullptr;
  RegTypeSchema* schema = nullptr;
  std::vector<PendingLink> links;
  size_t attributes = 0;
  size_t matched = 0;

  void run() {
    LinkTexts texts(type->arena);
    for (auto& [name, object] : type->Objects) {
      const size_t first = links.size();
      for (RegAttribute& a : object->Data) {
        ++attributes;
        Related target = link(object, a, texts);
        if (target.object == nullptr) {
          a.Value = a.RawValue;
          continue;
        }
        ++matched;
        // Once per referring object, however many of its values point to the target.
        bool known = false;
        for (size_t i = first; i < links.size() && !known; ++i)
          known = links[i].target.object == target.object;
        if (!known) links.push_back({target, object});
      }
    }
  }

  // Only the type schema can lack a type schema (no schema object describes it). Its
  // objects keep their values as display values; with no schema there is no key index to
  // fill, so they are left out of the indexes.
  Related link(const RegObject* object, RegAttribute& a, LinkTexts& texts) {
    if (schema == nullptr) return {};
    schema->addKeyIndex(object, a);
    auto declared = schema->Attributes.find(a.Key);
    if (declared == schema->Attributes.end()) return {};
    Related target = findRelated(a.RawValue, declared->second.Relations);
    if (target.object != nullptr) a.Value = texts.For(*target.object);
    return target;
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

// matchRelation for every attribute, with the back-links held back until every type's
// values are set: then each type's objects receive theirs, again one type per thread.
void Registry::decorate() {
  std::vector<TypeShare> shares;
  shares.reserve(Types.size());
  for (auto& [typeName, type] : Types) {
    auto found = Schema.find(type->Ref);
    TypeShare& share = shares.emplace_back();
    share.type = type.get();
    share.schema = found == Schema.end() ? nullptr : found->second.get();
  }
  RunSideBySide(shares.size(), [&](size_t i) { shares[i].run(); });

  RunSideBySide(shares.size(), [&](size_t i) {
    const RegType* mine = shares[i].type;
    // Lists in a fixed order, each holding one referring object's links together, so that
    // each target's back-links come in one order and addBacklink sees repeats at the end.
    for (const TypeShare& share : shares)
      for (const PendingLink& l : share.links)
        if (l.target.type == mine) l.target.object->addBacklink(l.parent);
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
