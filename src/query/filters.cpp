#include "query/filters.hpp"

#include <algorithm>
#include <cstring>

#include "platform/lower.hpp"

namespace morvane {

namespace {

// Orders keys by length first: most look-ups then end without comparing bytes.
bool shorter(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

// The selected keys of one type, sorted for binary search.
struct AttributeWalk::Group {
  std::string_view type;
  std::vector<std::string_view> keys;

  bool Has(std::string_view key) const {
    // Keys are interned by the loader, so the same key is usually the same bytes in memory.
    for (std::string_view k : keys)
      if (k.data() == key.data() && k.size() == key.size()) return true;
    auto it = std::lower_bound(keys.begin(), keys.end(), key, shorter);
    return it != keys.end() && *it == key;
  }
};

namespace {

using KeyGroup = AttributeWalk::Group;

// Candidates are short, so a vectorised search for the needle's first byte beats algorithms
// that prepare tables for every call (memmem does); checking the last byte before comparing
// the rest skips most false starts, which are common in registry text full of AS numbers.
bool contains(std::string_view hay, std::string_view needle) {
  size_t n = needle.size();
  if (n == 0) return true;
  if (hay.size() < n) return false;
  const char* p = hay.data();
  const char* end = hay.data() + hay.size() - n + 1;
  const char first = needle[0], last = needle[n - 1];
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, first, end - p));
    if (!p) return false;
    if (p[n - 1] == last && std::memcmp(p + 1, needle.data() + 1, n - 1) == 0) return true;
    ++p;
  }
  return false;
}

// How many objects ahead a scan fetches from memory.
constexpr size_t kAhead = 8;

// Buffer for lower-cased candidates, one per request thread, so scans do not allocate.
std::string& scratchBuffer() {
  thread_local std::string buf;
  return buf;
}

bool selects(const Pattern& p, const RegAttribute& a, std::string& scratch) {
  if (p.IsAll()) return true;
  if (p.IsExact()) return a.RawValue() == p.Text();
  return p.Contains(a.RawValue(), scratch);
}

std::vector<KeyGroup> groupByType(const KeyIndexList& ix) {
  std::vector<KeyGroup> groups;
  for (const RegKeyIndex* index : ix) {
    std::string_view type = index->Type;
    auto g = std::find_if(groups.rbegin(), groups.rend(),
                          [&](const KeyGroup& k) { return k.type == type; });
    if (g == groups.rend()) {
      groups.push_back({type, {}});
      groups.back().keys.push_back(index->Ref);
    } else {
      g->keys.push_back(index->Ref);
    }
  }
  for (auto& g : groups) std::sort(g.keys.begin(), g.keys.end(), shorter);
  return groups;
}

// Stable sort of one object's values by key; values of one key keep their file order. Most
// objects have a few values, which an insertion sort orders without allocating.
void sortByKey(AttributeValue* first, AttributeValue* last) {
  if (last - first > 32) {
    std::stable_sort(first, last, [](const AttributeValue& a, const AttributeValue& b) {
      return a.key < b.key;
    });
    return;
  }
  for (AttributeValue* i = first + 1; i < last; ++i) {
    AttributeValue v = *i;
    AttributeValue* j = i;
    for (; j > first && v.key < (j - 1)->key; --j) *j = *(j - 1);
    *j = v;
  }
}

// The candidates of `index` for the needle of `p` that belong to `rtypes`, type by type, and
// of those the ones for which `accept` holds.
template <class Accept>
ObjectList candidates(const RegistryView& reg, const TypeList& rtypes, const Pattern& p,
                      const PatternIndex& index, Accept accept) {
  thread_local std::vector<uint32_t> ids;
  ids.clear();
  index.Candidates(p.Text(), ids);
  ObjectList out;
  const ObjectList& all = reg.AllObjects();
  for (const RegType* t : rtypes) {
    uint32_t first = reg.FirstId(t);
    auto it = std::lower_bound(ids.begin(), ids.end(), first);
    auto end = std::lower_bound(it, ids.end(), first + reg.Objects(t).size());
    for (; it != end; ++it)
      if (accept(all[*it])) out.push_back(all[*it]);
  }
  return out;
}

}  // namespace

Pattern::Pattern(std::string_view text) : exact_(text.empty() || text.front() != '*') {
  if (exact_)
    text_ = text;
  else
    ToLower(text.substr(1), text_);
  caseFree_ = !exact_ && CaseFree(text_);
}

bool Pattern::Contains(std::string_view candidate, std::string& scratch) const {
  if (text_.empty()) return true;
  if (caseFree_) return contains(candidate, text_);
  ToLower(candidate, scratch);
  return contains(scratch, text_);
}

TypeList filterTypes(const RegistryView& reg, std::string_view filter) {
  Pattern p(filter);
  TypeList out;
  if (p.IsExact()) {
    if (const RegType* t = reg.Reg().FindType(filter)) out.push_back(t);
    return out;
  }
  std::string& scratch = scratchBuffer();
  for (const RegType* t : reg.Types())
    if (p.Contains(t->Ref, scratch)) out.push_back(t);
  return out;
}

ObjectList filterObjects(const RegistryView& reg, const TypeList& rtypes, std::string_view filter) {
  Pattern p(filter);
  ObjectList out;
  if (p.IsExact()) {
    for (const RegType* t : rtypes) {
      auto it = t->Objects.find(filter);
      if (it != t->Objects.end()) out.push_back(it->second);
    }
    return out;
  }
  if (p.IsAll()) {
    size_t n = 0;
    for (const RegType* t : rtypes) n += reg.Objects(t).size();
    out.reserve(n);
    for (const RegType* t : rtypes) {
      std::span<const RegObject* const> objects = reg.Objects(t);
      out.insert(out.end(), objects.begin(), objects.end());
    }
    return out;
  }
  std::string& scratch = scratchBuffer();
  if (const PatternIndex* index = reg.PathIndex(); index && PatternIndex::Covers(p.Text())) {
    return candidates(reg, rtypes, p, *index,
                      [&](const RegObject* o) { return p.Contains(o->Ref, scratch); });
  }
  for (const RegType* t : rtypes) {
    std::span<const RegObject* const> objects = reg.Objects(t);
    for (size_t i = 0; i < objects.size(); ++i) {
      // Fetching a few objects ahead keeps the scan from waiting on memory for each one.
      if (i + kAhead < objects.size()) __builtin_prefetch(objects[i + kAhead]);
      if (i + kAhead / 2 < objects.size()) __builtin_prefetch(objects[i + kAhead / 2]->Ref.data());
      if (p.Contains(objects[i]->Ref, scratch)) out.push_back(objects[i]);
    }
  }
  return out;
}

ObjectList filterObjectsByValue(const RegistryView& reg, const TypeList& rtypes,
                                std::string_view filter, std::string_view valueFilter, bool& any) {
  Pattern p(filter);
  Pattern v(valueFilter);
  const PatternIndex* index = reg.ValueIndex();
  if (!p.IsAll() || v.IsExact() || !index || !PatternIndex::Covers(v.Text())) {
    ObjectList objects = filterObjects(reg, rtypes, filter);
    any = !objects.empty();
    return objects;
  }
  any = std::any_of(rtypes.begin(), rtypes.end(),
                    [&](const RegType* t) { return !reg.Objects(t).empty(); });
  if (!any) return {};
  return candidates(reg, rtypes, v, *index, [](const RegObject*) { return true; });
}

KeyIndexList filterKeys(const RegistryView& reg, const TypeList& rtypes, std::string_view filter) {
  Pattern p(filter);
  KeyIndexList out;
  std::string& scratch = scratchBuffer();
  for (const RegType* t : rtypes) {
    const RegTypeSchema* schema = reg.Reg().FindSchema(t->Ref);
    if (!schema) continue;
    if (p.IsExact()) {
      if (const RegKeyIndex* index = schema->FindIndex(filter)) out.push_back(index);
      continue;
    }
    for (const auto& [key, index] : schema->KeyIndex)
      if (p.Contains(key, scratch)) out.push_back(&index);
  }
  return out;
}

bool matchAttribute(const RegAttribute& attribute, std::string_view filter, bool isExact) {
  if (isExact) return attribute.RawValue() == filter;
  std::string& scratch = scratchBuffer();
  ToLower(attribute.RawValue(), scratch);
  return contains(scratch, filter);
}

AttributeMap filterAttributes(const KeyIndexList& ix, const ObjectList& objects,
                              std::string_view filter, bool raw) {
  AttributeMap found, one;
  AttributeWalk walk(ix, objects, filter, raw);
  while (walk.Next(one)) found.insert(found.end(), one.begin(), one.end());
  return found;
}

// A type's objects share the prefix "type/", so types compare as their names followed by "/".
void orderByPath(TypeList& types) {
  std::sort(types.begin(), types.end(), [](const RegType* a, const RegType* b) {
    std::string_view x = a->Ref, y = b->Ref;
    size_t n = std::min(x.size(), y.size());
    int c = x.substr(0, n).compare(y.substr(0, n));
    if (c != 0) return c < 0;
    auto after = [n](std::string_view s) { return s.size() > n ? s[n] : '/'; };
    return static_cast<unsigned char>(after(x)) < static_cast<unsigned char>(after(y));
  });
}

AttributeWalk::AttributeWalk(const KeyIndexList& ix, ObjectList objects, std::string_view filter,
                             bool raw)
    : objects_(std::move(objects)), filter_(filter), raw_(raw) {
  if (ix.empty()) objects_.clear();
  groups_ = groupByType(ix);
  auto byPath = [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; };
  if (!std::is_sorted(objects_.begin(), objects_.end(), byPath))
    std::sort(objects_.begin(), objects_.end(), byPath);
}

AttributeWalk::~AttributeWalk() = default;
AttributeWalk::AttributeWalk(AttributeWalk&&) noexcept = default;
AttributeWalk& AttributeWalk::operator=(AttributeWalk&&) noexcept = default;

bool AttributeWalk::Next(AttributeMap& out) {
  out.clear();
  std::string& scratch = scratchBuffer();
  while (next_ < objects_.size()) {
    size_t i = next_++;
    if (i + kAhead < objects_.size()) __builtin_prefetch(objects_[i + kAhead]);
    if (i + kAhead / 2 < objects_.size()) __builtin_prefetch(objects_[i + kAhead / 2]->Data.data());
    const RegObject* o = objects_[i];
    std::string_view type = RegistrySplitPath(o->Ref).first;
    if (!group_ || group_->type != type) {
      auto g = std::find_if(groups_.begin(), groups_.end(),
                            [&](const Group& k) { return k.type == type; });
      group_ = g == groups_.end() ? nullptr : &*g;
    }
    if (!group_) continue;
    for (const RegAttribute& a : o->Data) {
      if (!group_->Has(a.Key())) continue;
      if (!selects(filter_, a, scratch)) continue;
      out.push_back({o->Ref, a.Key(), raw_ ? a.RawValue() : a.Value()});
    }
    if (out.empty()) continue;
    sortByKey(out.data(), out.data() + out.size());
    return true;
  }
  return false;
}

}  // namespace morvane
