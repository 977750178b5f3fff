#include "lookup/inverse_index.hpp"

#include <algorithm>
#include <unordered_map>

namespace morvane {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Compares as the lower-case forms of `a` and `b` would: the index keeps the values as the
// registry holds them, without a lower-case copy of each (the keys in auth lines alone would
// take megabytes).
int compareLower(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(lower(a[i])), cb = static_cast<unsigned char>(lower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// An entry while the index is built, with its value (as the registry holds it) and its
// object's place in registry path order.
struct Pending {
  const char* valueData;
  uint32_t valueSize;
  uint16_t attribute;
  uint32_t ordinal;
  const RegObject* object;
  std::string_view value() const { return {valueData, valueSize}; }
  bool operator<(const Pending& o) const {
    if (attribute != o.attribute) return attribute < o.attribute;
    int c = compareLower(value(), o.value());
    return c != 0 ? c < 0 : ordinal < o.ordinal;
  }
};

}  // namespace

void AsciiLower(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = lower(s[i]);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void InverseIndex::Build(const Registry& reg, const std::vector<std::string_view>& attributes,
                         Arena& arena) {
  attributes_.clear();
  for (auto a : attributes) attributes_.push_back(arena.Copy(a));
  std::sort(attributes_.begin(), attributes_.end());
  attributes_.erase(std::unique(attributes_.begin(), attributes_.end()), attributes_.end());
  entries_.clear();
  groups_.clear();
  // Path order, once, so that sorting the entries compares numbers where values are equal.
  std::vector<const RegObject*> objects;
  for (const auto& [name, type] : reg.Types)
    for (const auto& [oname, o] : type->Objects) objects.push_back(o);
  std::sort(objects.begin(), objects.end(),
            [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; });
  std::unordered_map<const RegObject*, uint32_t> ordinal;
  ordinal.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) ordinal.emplace(objects[i], static_cast<uint32_t>(i));

  std::vector<Pending> pending;
  // The indexed attributes of each type with a schema, by key number.
  std::unordered_map<uint32_t, uint16_t> indexed;
  for (const auto& [name, schema] : reg.Schema) {
    const RegType* type = reg.FindType(name);
    if (!type) continue;
    indexed.clear();
    for (size_t id = 0; id < attributes_.size(); ++id)
      if (const RegKeyIndex* index = schema->FindIndex(attributes_[id]))
        indexed.emplace(index->KeyId, static_cast<uint16_t>(id));
    if (indexed.empty()) continue;
    for (const auto& named : type->Objects) {
      const RegObject* o = named.second;
      auto place = ordinal.find(o);
      if (place == ordinal.end()) continue;
      for (const RegAttribute& a : o->Data) {
        auto id = indexed.find(a.KeyId());
        if (id == indexed.end()) continue;
        ForEachListed(a.RawValue(), [&](std::string_view v) {
          // A piece lies within one line, so it is shorter than 64 KiB.
          if (v.size() > UINT16_MAX) return;
          pending.push_back(
              {v.data(), static_cast<uint32_t>(v.size()), id->second, place->second, o});
        });
      }
    }
  }
  std::unordered_map<const RegObject*, uint32_t>().swap(ordinal);
  std::vector<const RegObject*>().swap(objects);
  std::sort(pending.begin(), pending.end());
  entries_.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    const Pending& e = pending[i];
    const bool sameValue = i > 0 && pending[i - 1].attribute == e.attribute &&
                           EqualsNoCase(pending[i - 1].value(), e.value());
    if (sameValue && pending[i - 1].object == e.object) continue;
    if (!sameValue)
      groups_.push_back({e.valueData, static_cast<uint32_t>(entries_.size()),
                         static_cast<uint16_t>(e.valueSize), e.attribute});
    entries_.push_back({e.object});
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
  AsciiLower(value, buf);
  std::string_view low = buf;
  if (groups_.empty()) return {};
  auto last = groups_.end() - 1;
  auto g = std::lower_bound(groups_.begin(), last, 0, [&](const Group& e, int) {
    return e.attribute != id ? e.attribute < id : compareLower(e.value(), low) < 0;
  });
  if (g == last || g->attribute != id || !EqualsNoCase(g->value(), low)) return {};
  return {entries_.begin() + g->begin, entries_.begin() + (g + 1)->begin};
}

}  // namespace morvane
