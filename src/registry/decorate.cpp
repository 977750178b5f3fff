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
    if (schema != nullptr) reserveIndex();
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

  // Each index list is made once at its final size: lists grown one entry at a time would
  // leave the freed smaller copies scattered between the lists that stay.
  void reserveIndex() {
    std::unordered_map<std::string_view, std::pair<size_t, const RegObject*>> counts;
    for (const auto& [name, object] : type->Objects)
      for (const RegAttribute& a : object->Data) {
        auto& [count, last] = counts[a.Key];
        if (last != object) ++count;
        last = object;
      }
    for (const auto& [key, count] : counts) {
      RegKeyIndex& index = schema->KeyIndex[key];
      index.Ref = key;
      index.ObjectList.reserve(index.ObjectList.size() + count.first);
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

namespace {

std::string_view linkText(Arena& arena, const RegObject& target) {
  std::string_view name = target.Name, ref = target.Ref;
  // Nothing escaped.
  char* markup = arena.Allocate(name.size() + ref.size() + 4);
  char* at = markup;
  *at++ = '[';
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  *at++ = ']';
  *at++ = '(';
  std::memcpy(at, ref.data(), ref.size());
  at += ref.size();
  *at++ = ')';
  return {markup, static_cast<size_t>(at - markup)};
}

// The links to one target type, grouped by target: each target's back-links are counted
// before they are stored, so every list is made once at its final size.
void linkTargets(std::vector<PendingLink>& links, Arena& arena) {
  std::stable_sort(links.begin(), links.end(),
                   [](const PendingLink& a, const PendingLink& b) { return a.target < b.target; });
  for (size_t start = 0, end; start < links.size(); start = end) {
    RegObject* target = links[start].target;
    size_t parents = 0;
    for (end = start; end < links.size() && links[end].target == target; ++end)
      parents += end == start || links[end].parent != links[end - 1].parent;
    target->Backlinks.reserve(target->Backlinks.size() + parents);
    std::string_view text = linkText(arena, *target);
    // The sort kept each referring object's links together, so a repeat can only be the
    // last entry; checking that one keeps a target with a great many back-links (a
    // maintainer) linear to decorate.
    for (size_t i = start; i < end; ++i) {
      links[i].attribute->Value = text;
      if (i == start || links[i].parent != links[i - 1].parent)
        target->Backlinks.push_back(links[i].parent);
    }
  }
}

}  // namespace

std::string_view LinkTexts::For(const RegObject& target) {
  auto [it, created] = texts_.try_emplace(&target);
  if (created) it->second = linkText(arena_, target);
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
// what each value names, the second makes the link texts and back-links of each target type,
// one text per target.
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
    std::vector<PendingLink> mine;
    size_t count = 0;
    for (const TypeShare& share : shares) count += share.links[i].size();
    mine.reserve(count);
    for (TypeShare& share : shares) {
      mine.insert(mine.end(), share.links[i].begin(), share.links[i].end());
      std::vector<PendingLink>().swap(share.links[i]);
    }
    linkTargets(mine, shares[i].type->arena);
  });

  size_t attributes = 0, matched = 0;
  for (const TypeShare& share : shares) {
    attributes += share.attributes;
    matched += share.matched;
  }
  log::Debug("Decoration complete", {{"attributes", attributes}, {"matched", matched}});
}

}  // namespace morvane
