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

// The attributes, sorted, each once.
std::vector<std::string> sortedAttributes(const std::vector<std::string_view>& attributes) {
  std::vector<std::string> out(attributes.begin(), attributes.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The indexed attributes of each type of `reg` with a schema: key number -> position in
// `attributes`.
using IndexedKeys = std::unordered_map<std::string_view, std::unordered_map<uint32_t, uint16_t>>;
IndexedKeys indexedKeys(const Registry& reg, const std::vector<std::string>& attributes) {
  IndexedKeys out;
  for (const auto& [name, schema] : reg.Schema) {
    std::unordered_map<uint32_t, uint16_t> indexed;
    for (size_t id = 0; id < attributes.size(); ++id)
      if (const RegKeyIndex* index = schema->FindIndex(attributes[id]))
        indexed.emplace(index->KeyId, static_cast<uint16_t>(id));
    if (!indexed.empty() && reg.FindType(name) != nullptr) out.emplace(name, std::move(indexed));
  }
  return out;
}

// Calls f(attribute position, value) for each indexed value of `o`.
template <typename F>
void forEachValue(const RegObject& o, const std::unordered_map<uint32_t, uint16_t>& indexed,
                  F&& f) {
  for (const RegAttribute& a : o.Data) {
    auto id = indexed.find(a.KeyId());
    if (id == indexed.end()) continue;
    ForEachListed(a.RawValue(), [&](std::string_view v) {
      // A piece lies within one line, so it is shorter than 64 KiB.
      if (v.size() <= UINT16_MAX) f(id->second, v);
    });
  }
}

// How an attribute and value compare with another: below zero when the first comes first.
int compareKeys(uint16_t a, std::string_view av, uint16_t b, std::string_view bv) {
  if (a != b) return a < b ? -1 : 1;
  return CompareFold(av, bv);
}

// One entry that a patch takes out or puts in.
struct Edit {
  uint16_t attribute;
  std::string_view value;
  const RegObject* object;
};

// The entries of `objects` by attribute, value and object path, each once.
std::vector<Edit> editsOf(const Registry& reg, std::span<const RegObject* const> objects,
                          const std::vector<std::string>& attributes) {
  const IndexedKeys indexed = indexedKeys(reg, attributes);
  std::vector<Edit> out;
  for (const RegObject* o : objects) {
    auto it = indexed.find(o->Type());
    if (it == indexed.end()) continue;
    forEachValue(*o, it->second, [&](uint16_t id, std::string_view v) {
      out.push_back({id, v, o});
    });
  }
  std::sort(out.begin(), out.end(), [](const Edit& a, const Edit& b) {
    if (int c = compareKeys(a.attribute, a.value, b.attribute, b.value)) return c < 0;
    return a.object->Ref != b.object->Ref ? a.object->Ref < b.object->Ref : a.object < b.object;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Edit& a, const Edit& b) {
                          return a.object == b.object && a.attribute == b.attribute &&
                                 EqualFold(a.value, b.value);
                        }),
            out.end());
  return out;
}

}  // namespace

// Makes the groups of the chunks a patch touches: a chunk's groups merged with the entries taken
// out and put in, then kept as one storage of their own.
class InverseIndex::Patcher {
 public:
  // Appends the groups of `count` groups from `groups` with the edits of `removed` and `added`
  // (each sorted, all of keys up to the last group's, or past it for the last chunk). False
  // when a removed entry is not there.
  bool Merge(const Group* groups, uint32_t count, const Entry* entries,
             std::span<const Edit> removed, std::span<const Edit> added) {
    size_t g = 0, r = 0, a = 0;
    // The groups before the next edit's, and those after the last, are copied as they are.
    auto copyGroups = [&](size_t to) {
      for (; g < to; ++g) {
        groups_.push_back(groups[g]);
        groups_.back().begin = static_cast<uint32_t>(entries_.size());
        entries_.insert(entries_.end(), entries + groups[g].begin, entries + groups[g + 1].begin);
      }
    };
    while (r < removed.size() || a < added.size()) {
      const Edit& first =
          r < removed.size() &&
                  (a == added.size() || compareKeys(removed[r].attribute, removed[r].value,
                                                    added[a].attribute, added[a].value) <= 0)
              ? removed[r]
              : added[a];
      const uint16_t attribute = first.attribute;
      const std::string_view value = first.value;
      auto before = [&](const Group& e) {
        return compareKeys(e.attribute, e.value(), attribute, value) < 0;
      };
      copyGroups(
          static_cast<size_t>(std::partition_point(groups + g, groups + count, before) - groups));
      const bool old =
          g < count && compareKeys(groups[g].attribute, groups[g].value(), attribute, value) == 0;
      auto ofKey = [&](std::span<const Edit> edits, size_t from) {
        while (from < edits.size() &&
               compareKeys(edits[from].attribute, edits[from].value, attribute, value) == 0)
          ++from;
        return from;
      };
      const size_t rEnd = ofKey(removed, r), aEnd = ofKey(added, a);
      const size_t begin = entries_.size();
      const Entry* at = old ? entries + groups[g].begin : nullptr;
      const Entry* const end = old ? entries + groups[g + 1].begin : nullptr;
      // The entries are in object path order: each edit's place is found by a binary search.
      while (r < rEnd || a < aEnd) {
        // Of a removed object and the one that replaces it, the removal comes first.
        const bool removal =
            r < rEnd && (a == aEnd || !(added[a].object->Ref < removed[r].object->Ref));
        const RegObject* x = removal ? removed[r].object : added[a].object;
        const Entry* p =
            std::partition_point(at, end, [&](const Entry& e) { return e.object->Ref < x->Ref; });
        entries_.insert(entries_.end(), at, p);
        at = p;
        if (!removal) {
          entries_.push_back({added[a++].object});
          continue;
        }
        if (at == end || at->object != x) return false;
        ++at;
        ++r;
      }
      entries_.insert(entries_.end(), at, end);
      if (entries_.size() > begin) {
        groups_.push_back(
            old ? groups[g]
                : Group{value.data(), 0, static_cast<uint16_t>(value.size()), attribute});
        groups_.back().begin = static_cast<uint32_t>(begin);
      }
      if (old) ++g;
    }
    copyGroups(count);
    return true;
  }

  size_t Entries() const { return entries_.size(); }

  // What was merged so far, with copies of the values, which may be those of removed objects.
  std::shared_ptr<const Storage> Take() {
    auto s = std::make_shared<Storage>();
    size_t bytes = 0;
    for (const Group& g : groups_) bytes += g.valueSize;
    s->texts.reserve(bytes);
    for (Group& g : groups_) {
      const char* copy = s->texts.data() + s->texts.size();
      s->texts.append(g.value());
      g.valueData = copy;
    }
    groups_.push_back({nullptr, static_cast<uint32_t>(entries_.size()), 0, UINT16_MAX});
    s->groups = std::move(groups_);
    s->entries = std::move(entries_);
    groups_ = {};
    entries_ = {};
    return s;
  }

 private:
  std::vector<Group> groups_;
  std::vector<Entry> entries_;
};

void InverseIndex::Build(const Registry& reg, const std::vector<std::string_view>& attributes,
                         size_t chunkEntries) {
  attributes_ = sortedAttributes(attributes);
  chunkEntries_ = chunkEntries;
  chunks_.clear();
  const IndexedKeys indexedOf = indexedKeys(reg, attributes_);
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
      forEachValue(*o, *indexed, [&](uint16_t id, std::string_view v) {
        pending[id].push_back({v.data(), lowerPrefix(v), o, static_cast<uint32_t>(v.size()),
                               static_cast<uint32_t>(place)});
      });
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

  auto storage = std::make_shared<Storage>();
  std::vector<Group>& groups = storage->groups;
  std::vector<Entry>& entries = storage->entries;
  size_t count = 0;
  for (const auto& list : pending) count += list.size();
  entries.reserve(count);
  for (size_t id = 0; id < pending.size(); ++id) {
    std::vector<Pending>& list = pending[id];
    for (size_t i = 0; i < list.size(); ++i) {
      const Pending& e = list[i];
      const bool sameValue = i > 0 && EqualFold(list[i - 1].value(), e.value());
      if (sameValue && list[i - 1].object == e.object) continue;
      if (!sameValue)
        groups.push_back({e.valueData, static_cast<uint32_t>(entries.size()),
                          static_cast<uint16_t>(e.valueSize), static_cast<uint16_t>(id)});
      entries.push_back({e.object});
    }
    std::vector<Pending>().swap(list);
  }
  groups.push_back({nullptr, static_cast<uint32_t>(entries.size()), 0, UINT16_MAX});
  groups.shrink_to_fit();
  entries.shrink_to_fit();
  addChunks(std::move(storage), chunks_);
  this->count();
}

std::optional<InverseIndex> InverseIndex::Patched(
    const Registry& base, std::span<const RegObject* const> removed, const Registry& reg,
    std::span<const RegObject* const> added,
    const std::vector<std::string_view>& attributes) const {
  if (sortedAttributes(attributes) != attributes_) return std::nullopt;
  // A removed object's entries are those its own registry's key indexes gave it.
  const std::vector<Edit> out = editsOf(base, removed, attributes_);
  const std::vector<Edit> in = editsOf(reg, added, attributes_);
  InverseIndex index;
  index.attributes_ = attributes_;
  index.chunkEntries_ = chunkEntries_;
  index.chunks_.reserve(chunks_.size() + 1);
  Patcher patcher;
  size_t r = 0, a = 0;
  for (size_t c = 0; c < chunks_.size(); ++c) {
    const Chunk& k = chunks_[c];
    const bool last = c + 1 == chunks_.size();
    // The edits up to the chunk's last group are the chunk's; the last chunk takes the rest.
    auto mine = [&](const std::vector<Edit>& edits, size_t from) {
      while (from < edits.size() &&
             (last || compareKeys(edits[from].attribute, edits[from].value, k.last().attribute,
                                  k.last().value()) <= 0))
        ++from;
      return from;
    };
    const size_t rEnd = mine(out, r), aEnd = mine(in, a);
    if (rEnd == r && aEnd == a && patcher.Entries() == 0) {
      index.chunks_.push_back(k);
      continue;
    }
    if (!patcher.Merge(k.groups, k.count, k.entries, std::span(out).subspan(r, rEnd - r),
                       std::span(in).subspan(a, aEnd - a)))
      return std::nullopt;
    r = rEnd;
    a = aEnd;
    // A chunk that shrank to a quarter is joined with the next, so that chunks stay large.
    if (patcher.Entries() >= chunkEntries_ / 4 || last)
      index.addChunks(patcher.Take(), index.chunks_);
  }
  if (chunks_.empty()) {
    if (!out.empty() || !patcher.Merge(nullptr, 0, nullptr, {}, in)) return std::nullopt;
    if (patcher.Entries() > 0) index.addChunks(patcher.Take(), index.chunks_);
  }
  index.count();
  return index;
}

void InverseIndex::addChunks(std::shared_ptr<const Storage> storage, std::vector<Chunk>& to) const {
  const std::vector<Group>& groups = storage->groups;
  const size_t n = groups.size() - 1;
  for (size_t start = 0, i = 0; i < n; ++i) {
    if (groups[i + 1].begin - groups[start].begin < chunkEntries_ && i + 1 < n) continue;
    to.push_back(
        {storage, &groups[start], storage->entries.data(), static_cast<uint32_t>(i + 1 - start)});
    start = i + 1;
  }
}

void InverseIndex::count() {
  entries_ = groups_ = 0;
  for (const Chunk& k : chunks_) {
    groups_ += k.count;
    entries_ += k.groups[k.count].begin - k.groups[0].begin;
  }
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
  auto before = [&](const Group& e) { return compareKeys(e.attribute, e.value(), id, low) < 0; };
  auto c = std::partition_point(chunks_.begin(), chunks_.end(),
                                [&](const Chunk& k) { return before(k.last()); });
  if (c == chunks_.end()) return {};
  const Group* g = std::partition_point(c->groups, c->groups + c->count, before);
  if (g->attribute != id || !EqualFold(g->value(), low)) return {};
  return {c->entries + g->begin, c->entries + (g + 1)->begin};
}

}  // namespace morvane
