#include "lookup/inverse_index.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "platform/parallel.hpp"

namespace morvane {

namespace {

// The first eight bytes of `s` in lower case, the first most significant: values that differ
// there compare as these numbers do, and only values that share them are compared in full.
uint64_t lowerPrefix(std::string_view s) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i)
    p = p << 8 | (i < s.size() ? static_cast<unsigned char>(LowerAscii(s[i])) : 0);
  return p;
}

// An entry of one attribute while the index is built, with its value (as the registry holds
// it) and its object's place in registry path order.
struct Pending {
  const char* valueData;
  uint64_t prefix;
  const RegObject* object;
  uint32_t valueSize;
  uint32_t ordinal;
  std::string_view value() const { return {valueData, valueSize}; }
  bool operator<(const Pending& o) const {
    if (prefix != o.prefix) return prefix < o.prefix;
    // As the lower-case forms compare: the index keeps the values as the registry holds them,
    // without a lower-case copy of each (the keys in auth lines alone would take megabytes).
    int c = CompareFold(value(), o.value());
    return c != 0 ? c < 0 : ordinal < o.ordinal;
  }
};

}  // namespace

void InverseIndex::Build(const Registry& reg, const std::vector<std::string_view>& attributes,
                         Arena& arena) {
  attributes_.clear();
  for (auto a : attributes) attributes_.push_back(arena.Copy(a));
  std::sort(attributes_.begin(), attributes_.end());
  attributes_.erase(std::unique(attributes_.begin(), attributes_.end()), attributes_.end());
  entries_.clear();
  groups_.clear();
  // The indexed attributes of each type with a schema, by key number.
  std::unordered_map<std::string_view, std::unordered_map<uint32_t, uint16_t>> indexedOf;
  for (const auto& [name, schema] : reg.Schema) {
    std::unordered_map<uint32_t, uint16_t> indexed;
    for (size_t id = 0; id < attributes_.size(); ++id)
      if (const RegKeyIndex* index = schema->FindIndex(attributes_[id]))
        indexed.emplace(index->KeyId, static_cast<uint16_t>(id));
    if (!indexed.empty() && reg.FindType(name) != nullptr)
      indexedOf.emplace(name, std::move(indexed));
  }
  // Walked in path order, so that an entry's place is its object's position, and sorting the
  // entries compares numbers where values are equal. The objects of a type are next to each
  // other in that order.
  std::vector<const RegObject*> objects;
  for (const auto& [name, type] : reg.Types)
    if (indexedOf.contains(name))
      for (const auto& [oname, o] : type->Objects) objects.push_back(o);
  SortSideBySide(objects.begin(), objects.end(),
                 [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; });

  // The objects are walked in parts side by side, each part into lists of its own, which are
  // then joined per attribute in the parts' order.
  const size_t parts = std::min(SideBySideThreads(), objects.size() / 16384 + 1);
  std::vector<std::vector<std::vector<Pending>>> found(
      parts, std::vector<std::vector<Pending>>(attributes_.size()));
  RunSideBySide(parts, [&](size_t part) {
    std::vector<std::vector<Pending>>& pending = found[part];
    std::string_view typeName;
    const std::unordered_map<uint32_t, uint16_t>* indexed = nullptr;
    const size_t end = objects.size() * (part + 1) / parts;
    for (size_t place = objects.size() * part / parts; place < end; ++place) {
      const RegObject* o = objects[place];
      std::string_view t = o->Type();
      if (indexed == nullptr || t != typeName) {
        typeName = t;
        auto it = indexedOf.find(t);
        indexed = it == indexedOf.end() ? nullptr : &it->second;
        if (indexed == nullptr) continue;
      }
      for (const RegAttribute& a : o->Data) {
        auto id = indexed->find(a.KeyId());
        if (id == indexed->end()) continue;
        ForEachListed(a.RawValue(), [&](std::string_view v) {
          // A piece lies within one line, so it is shorter than 64 KiB.
          if (v.size() > UINT16_MAX) return;
          pending[id->second].push_back({v.data(), lowerPrefix(v), o,
                                         static_cast<uint32_t>(v.size()),
                                         static_cast<uint32_t>(place)});
        });
      }
    }
  });
  std::vector<const RegObject*>().swap(objects);
  std::vector<std::vector<Pending>> pending(attributes_.size());
  RunSideBySide(pending.size(), [&](size_t id) {
    size_t n = 0;
    for (const auto& part : found) n += part[id].size();
    pending[id].reserve(n);
    for (auto& part : found) {
      pending[id].insert(pending[id].end(), part[id].begin(), part[id].end());
      std::vector<Pending>().swap(part[id]);
    }
  });
  found.clear();
  // One attribute after the other, each sorted in parts side by side: a few attributes (mnt-by,
  // the contacts) hold most of the entries.
  for (auto& list : pending) SortSideBySide(list.begin(), list.end(), std::less<Pending>());

  size_t count = 0;
  for (const auto& list : pending) count += list.size();
  entries_.reserve(count);
  for (size_t id = 0; id < pending.size(); ++id) {
    std::vector<Pending>& list = pending[id];
    for (size_t i = 0; i < list.size(); ++i) {
      const Pending& e = list[i];
      const bool sameValue = i > 0 && EqualFold(list[i - 1].value(), e.value());
      if (sameValue && list[i - 1].object == e.object) continue;
      if (!sameValue)
        groups_.push_back({e.valueData, static_cast<uint32_t>(entries_.size()),
                           static_cast<uint16_t>(e.valueSize), static_cast<uint16_t>(id)});
      entries_.push_back({e.object});
    }
    std::vector<Pending>().swap(list);
  }
  groups_.push_back({nullptr, static_cast<uint32_t>(entries_.size()), 0, UINT16_MAX});
  groups_.shrink_to_fit();
  entries_.shrink_to_fit();
}

bool InverseIndex::Indexed(std::string_view attribute) const {
  return std::binary_search(attributes_.begin(), attributes_.end(), attribute);
}

std::span<const InverseIndex::Entry> InverseIndex::Find(std::string_view attribute,
                                                        std::string_view value) const {
  auto at = std::lower_bound(attributes_.begin(), attributes_.end(), attribute);
  if (at == attributes_.end() || *at != attribute) return {};
  auto id = static_cast<uint16_t>(at - attributes_.begin());
  std::string buf;
  LowerAscii(value, buf);
  std::string_view low = buf;
  if (groups_.empty()) return {};
  auto last = groups_.end() - 1;
  auto g = std::lower_bound(groups_.begin(), last, 0, [&](const Group& e, int) {
    return e.attribute != id ? e.attribute < id : CompareFold(e.value(), low) < 0;
  });
  if (g == last || g->attribute != id || !EqualFold(g->value(), low)) return {};
  return {entries_.begin() + g->begin, entries_.begin() + (g + 1)->begin};
}

}  // namespace morvane
