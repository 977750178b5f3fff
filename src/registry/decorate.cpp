#include "registry/decorate.hpp"

#include <algorithm>
#include <cstring>

#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "registry/problems.hpp"
#include "registry/schema.hpp"

namespace morvane {

namespace {

// One entry per attribute of a load: capped per load.
constinit log::CappedMessage danglingLink{log::Level::Warning, kDanglingLinkReason};

struct Related {
  RegObject* object = nullptr;
  const RegType* type = nullptr;
};

// Reports a value of a related attribute that names no object, when it is meant to name one.
void reportDangling(const RegObject& object, const RegAttribute& a,
                    const std::vector<const RegType*>& relations) {
  if (relations.empty() || !namesOneObject(a.RawValue())) return;
  ReportProblemOf(object.Ref, danglingLink,
                  {{"key", a.Key()}, {"object", object.Ref}, {"value", a.RawValue()}}, a.Key(),
                  a.RawValue());
}

// Calls f(RegObject&) for each object of the type in the order of their names. A full load
// reads each directory in name order into objectStore, once (the schema directory is read
// twice: its first objects are no longer the type's).
template <typename F>
void forEachByName(RegType& type, F&& f) {
  if (type.storage->objectStore.size() == type.Objects.size()) {
    for (RegObject& object : type.storage->objectStore) f(object);
    return;
  }
  std::vector<RegObject*> objects;
  objects.reserve(type.Objects.size());
  for (const auto& [name, object] : type.Objects) objects.push_back(object);
  std::sort(objects.begin(), objects.end(),
            [](const RegObject* a, const RegObject* b) { return a->Name < b->Name; });
  for (RegObject* object : objects) f(*object);
}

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
  // By key number: whether the schema's declaration was looked up, and what it declares; the
  // key texts are hashed once per type and key instead of twice per attribute (several million).
  struct Key {
    bool seen = false;
    const RegAttributeSchema* declared = nullptr;
  };
  std::vector<Key> keys;

  // The objects in the order of their names, and the types in that of their paths (decorate),
  // so each target meets its referring objects in the order of their paths.
  void run() {
    links.resize(shareOf->size());
    ProblemScope findings(type->problems);
    std::vector<uint32_t>& uses = type->keyUses;
    uses.clear();
    forEachByName(*type, [&](RegObject& object) {
      for (const RegAttribute& a : object.Data) {
        ++attributes;
        if (a.KeyId() >= uses.size()) uses.resize(a.KeyId() + 1);
        ++uses[a.KeyId()];
        Related target = related(object, a);
        if (target.object == nullptr) continue;
        ++matched;
        // The attributes are the type's own (its attributeStore), so decoration may set links.
        links[shareOf->at(target.type)].push_back(
            {target.object, &object, const_cast<RegAttribute*>(&a)});
      }
    });
    if (schema != nullptr) fillKeyIndex(*schema, uses);
  }

  // Only the type schema can lack a type schema (no schema object describes it). Its
  // objects keep their values as display values; with no schema there is no key index to
  // fill, so they are left out of the indexes.
  Related related(const RegObject& object, const RegAttribute& a) {
    if (schema == nullptr) return {};
    const RegAttributeSchema* declared = declaredFor(a);
    if (declared == nullptr) return {};
    const std::vector<const RegType*>& relations = declared->Relations;
    Related found = findRelated(a.RawValue(), relations);
    if (found.object == nullptr) reportDangling(object, a, relations);
    return found;
  }

  const RegAttributeSchema* declaredFor(const RegAttribute& a);
};

const RegAttributeSchema* TypeShare::declaredFor(const RegAttribute& a) {
  const uint32_t id = a.KeyId();
  if (id >= keys.size()) keys.resize(id + 1);
  Key& k = keys[id];
  if (!k.seen) {
    k.seen = true;
    auto found = schema->Attributes.find(a.Key());
    k.declared = found == schema->Attributes.end() ? nullptr : &found->second;
  }
  return k.declared;
}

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

// The links to one target type, grouped by target: the back-links are counted before they are
// stored, so the type's list of them is made once at its final size.
void linkTargets(std::vector<PendingLink>& links, RegType& type) {
  std::stable_sort(links.begin(), links.end(),
                   [](const PendingLink& a, const PendingLink& b) { return a.target < b.target; });
  // The sort kept each referring object's links together, so a repeat can only be the last
  // entry; checking that one keeps a target with a great many back-links (a maintainer)
  // linear to decorate.
  auto first = [&](size_t i) {
    return i == 0 || links[i].target != links[i - 1].target ||
           links[i].parent != links[i - 1].parent;
  };
  size_t parents = 0;
  for (size_t i = 0; i < links.size(); ++i) parents += first(i);
  // Made once per load: the spans of the targets point into it.
  std::vector<const RegObject*>& store = type.storage->backlinkStore;
  store.clear();
  store.reserve(parents);
  for (size_t start = 0, end; start < links.size(); start = end) {
    RegObject* target = links[start].target;
    std::string_view text = linkText(type.storage->arena, *target);
    const size_t from = store.size();
    for (end = start; end < links.size() && links[end].target == target; ++end) {
      links[end].attribute->SetLink(text);
      if (first(end)) store.push_back(links[end].parent);
    }
    target->Backlinks = {store.data() + from, store.size() - from};
  }
}

}  // namespace

// Values of several words (an auth line's method and key, say) name no object.
bool namesOneObject(std::string_view raw) {
  std::string_view word = TrimBlanks(raw);
  return !word.empty() && word.find_first_of(" \t\n\r\v\f") == std::string_view::npos;
}

// Two rounds of one type per thread: the first finds what each value names (the first related
// type with an object of exactly that name), the second makes the link texts and back-links of
// each target type, one text per target.
void decorate(Registry& registry) {
  std::vector<RegType*> types;
  for (auto& [typeName, type] : registry.Types) types.push_back(type.get());
  std::sort(types.begin(), types.end(),
            [](const RegType* a, const RegType* b) { return RegistryTypeOrder(a->Ref, b->Ref); });
  std::vector<TypeShare> shares;
  std::unordered_map<const RegType*, size_t> shareOf;
  shares.reserve(types.size());
  for (RegType* type : types) {
    auto found = registry.Schema.find(type->Ref);
    shareOf.emplace(type, shares.size());
    TypeShare& share = shares.emplace_back();
    share.type = type;
    share.schema = found == registry.Schema.end() ? nullptr : found->second.get();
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
    linkTargets(mine, *shares[i].type);
  });

  size_t attributes = 0, matched = 0;
  for (const TypeShare& share : shares) {
    attributes += share.attributes;
    matched += share.matched;
  }
  log::Debug("Decoration complete", {{"attributes", attributes}, {"matched", matched}});
}

void decorateObject(const RegTypeSchema* schema, const RegObject& object, Arena& arena,
                    const FindRelated& find, std::vector<std::string_view>& linked) {
  if (schema == nullptr) return;
  for (const RegAttribute& a : object.Data) {
    auto declared = schema->Attributes.find(a.Key());
    if (declared == schema->Attributes.end()) continue;
    const std::vector<const RegType*>& relations = declared->second.Relations;
    const std::string_view raw = a.RawValue();
    const RegType* type = relations.empty() ? nullptr : find(raw, relations);
    if (type == nullptr) {
      reportDangling(object, a, relations);
      continue;
    }
    // "[raw](type/raw)", as linkText makes it for the object named raw.
    const std::string_view typeRef = type->Ref;
    char* markup = arena.Allocate(2 * raw.size() + typeRef.size() + 5);
    char* at = markup;
    *at++ = '[';
    at = std::copy(raw.begin(), raw.end(), at);
    *at++ = ']';
    *at++ = '(';
    at = std::copy(typeRef.begin(), typeRef.end(), at);
    *at++ = '/';
    at = std::copy(raw.begin(), raw.end(), at);
    *at++ = ')';
    auto& attribute = const_cast<RegAttribute&>(a);
    attribute.SetLink({markup, static_cast<size_t>(at - markup)});
    const std::string_view target = attribute.LinkTarget();
    if (std::find(linked.begin(), linked.end(), target) == linked.end()) linked.push_back(target);
  }
}

}  // namespace morvane
