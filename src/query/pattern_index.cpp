#include "query/pattern_index.hpp"

#include <algorithm>
#include <string>

#include "platform/hash.hpp"
#include "platform/lower.hpp"
#include "platform/parallel.hpp"
#include "query/postings.hpp"

namespace morvane {

namespace {

uint32_t gramAt(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2];
}

// The distinct trigrams of `lower`, a lower-cased text, ascending.
void distinctGrams(std::string_view lower, std::vector<uint32_t>& out) {
  out.clear();
  for (size_t i = 0; i + 3 <= lower.size(); ++i) out.push_back(gramAt(lower.data() + i));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Numbers the distinct trigrams of a shard from 0 as they first come, open addressing: a shard
// has tens of thousands of them, which a node-based map would allocate one by one. The entries'
// trigrams are kept as these numbers, which index the counts without another look-up.
class GramNumbers {
 public:
  GramNumbers() : keys_(size_t{1} << bits_, kEmpty), numbers_(keys_.size()) {}

  uint32_t operator()(uint32_t gram) {
    if ((grams_.size() + 1) * 2 > keys_.size()) grow();
    size_t i = find(gram);
    if (keys_[i] == kEmpty) {
      keys_[i] = gram;
      numbers_[i] = grams_.size();
      grams_.push_back(gram);
    }
    return numbers_[i];
  }
  // The trigram of each number.
  const std::vector<uint32_t>& Grams() const { return grams_; }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};  // trigrams use 24 bits

  // The product's high bits start the probe: its low bits depend on the trigram's last two
  // bytes alone, and trigrams that share them would all probe from one slot.
  size_t find(uint32_t gram) const {
    size_t mask = keys_.size() - 1;
    size_t i = (uint64_t{gram} * 0x9E3779B97F4A7C15u) >> (64 - bits_);
    while (keys_[i] != kEmpty && keys_[i] != gram) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    ++bits_;
    std::vector<uint32_t> keys(size_t{1} << bits_, kEmpty), numbers(keys.size());
    keys.swap(keys_);
    numbers.swap(numbers_);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == kEmpty) continue;
      size_t j = find(keys[i]);
      keys_[j] = keys[i];
      numbers_[j] = numbers[i];
    }
  }

  int bits_ = 10;  // of the slot count, which is declared after it to be made from it
  std::vector<uint32_t> keys_, numbers_, grams_;
};

// The distinct texts of one shard's values, numbered from 0 as they first come. Each slot holds
// the high half of the text's hash beside its number plus one, so that a probe compares text
// only when the hashes agree.
class ValueTable {
 public:
  ValueTable() : slots_(1024) {}

  // The number of `text`; `added` is set when it is new.
  uint32_t Intern(std::string_view text, bool& added) {
    if ((size() + 1) * 2 > slots_.size()) grow();
    uint64_t h = HashBytes(text);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t slot = slots_[i];
      if (slot == 0) {
        uint32_t v = size();
        slots_[i] = (h & kHigh) | (v + 1);
        texts_.append(text);
        at_.push_back(texts_.size());
        added = true;
        return v;
      }
      uint32_t v = static_cast<uint32_t>(slot) - 1;
      if ((slot & kHigh) == (h & kHigh) && text == this->text(v)) {
        added = false;
        return v;
      }
    }
  }

 private:
  static constexpr uint64_t kHigh = ~uint64_t{0} << 32;

  uint32_t size() const { return at_.size() - 1; }
  std::string_view text(uint32_t v) const {
    return std::string_view(texts_).substr(at_[v], at_[v + 1] - at_[v]);
  }
  void grow() {
    std::vector<uint64_t> slots(slots_.size() * 2);
    size_t mask = slots.size() - 1;
    for (uint64_t slot : slots_) {
      if (slot == 0) continue;
      size_t i = HashBytes(text(static_cast<uint32_t>(slot) - 1)) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
    slots_.swap(slots);
  }

  std::vector<uint64_t> slots_;
  std::string texts_;
  std::vector<uint32_t> at_{0};
};

// The distinct trigrams of a needle that is already lower-cased.
std::vector<uint32_t> needleGrams(std::string_view needle) {
  std::vector<uint32_t> grams;
  distinctGrams(needle, grams);
  return grams;
}

}  // namespace

// Builds one shard in one pass over its objects: each entry's distinct trigrams are kept one
// after the other as they come, with each trigram's count, and then dealt into the trigrams'
// lists, where the entries thus come out ascending.
struct PatternIndex::Builder {
  explicit Builder(Shard& shard) : s(shard) {}

  Shard& s;
  GramNumbers numbers;
  // Each entry's distinct trigrams, by number, entry after entry; per number, how many entries
  // have it and the last entry counted.
  std::vector<uint32_t> codes, ends, gramCount, gramMark;
  // For values: the objects of each entry, counted, and the entry of each (object, value).
  std::vector<uint32_t> objectCount, lastObject, pairEntry, pairObject;

  void addEntry(std::string_view lower) {
    uint32_t e = ends.size();
    for (size_t i = 0; i + 3 <= lower.size(); ++i) {
      uint32_t g = numbers(gramAt(lower.data() + i));
      if (g == gramCount.size()) {
        gramCount.push_back(0);
        gramMark.push_back(~uint32_t{0});
      }
      // The entries come in ascending order: the last one counted tells a repeat.
      if (gramMark[g] == e) continue;
      gramMark[g] = e;
      ++gramCount[g];
      codes.push_back(g);
    }
    ends.push_back(codes.size());
  }

  void addPaths(std::span<const RegObject* const> objects) {
    std::string scratch;
    for (const RegObject* o : objects) {
      ToLower(o->Ref, scratch);
      addEntry(scratch);
      objectCount.push_back(1);
    }
  }

  void addValues(std::span<const RegObject* const> objects) {
    std::string scratch;
    ValueTable values;
    for (uint32_t local = 0; local < objects.size(); ++local) {
      for (const RegAttribute& a : objects[local]->Data) {
        ToLower(a.RawValue(), scratch);
        bool added;
        uint32_t v = values.Intern(scratch, added);
        if (added) {
          addEntry(scratch);
          objectCount.push_back(0);
          lastObject.push_back(~uint32_t{0});
        }
        if (lastObject[v] == local) continue;  // the same value twice in one object
        lastObject[v] = local;
        ++objectCount[v];
        pairEntry.push_back(v);
        pairObject.push_back(local);
      }
    }
  }

  // Each value's objects, ascending, as a list of gaps.
  void writeValueObjects() {
    std::vector<uint32_t> at(objectCount.size() + 1), objects(pairEntry.size());
    for (size_t v = 0; v < objectCount.size(); ++v) at[v + 1] = at[v] + objectCount[v];
    std::vector<uint32_t> next(at.begin(), at.end() - 1);
    for (size_t i = 0; i < pairEntry.size(); ++i) objects[next[pairEntry[i]]++] = pairObject[i];
    s.valueAt.reserve(objectCount.size() / kValueStride + 1);
    for (size_t v = 0; v < objectCount.size(); ++v) {
      if (v % kValueStride == 0) s.valueAt.push_back(s.valueObjects.size());
      postings::AppendCounted(objects.data() + at[v], objectCount[v], s.valueObjects);
    }
  }

  void writeGrams() {
    const std::vector<uint32_t>& grams = numbers.Grams();
    std::vector<uint32_t> order(grams.size());
    for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return grams[a] < grams[b]; });
    // Where each trigram's next entry goes, its list's place among the sorted lists.
    std::vector<uint32_t>& next = gramMark;
    s.grams.resize(grams.size());
    uint32_t at = 0;
    for (size_t r = 0; r < order.size(); ++r) {
      uint32_t g = order[r];
      s.grams[r] = {.gram = grams[g], .at = 0, .count = gramCount[g], .objects = 0};
      next[g] = at;
      at += gramCount[g];
    }
    std::vector<uint32_t> entries(at);
    size_t c = 0;
    for (uint32_t e = 0; e < ends.size(); ++e)
      for (; c < ends[e]; ++c) entries[next[codes[c]]++] = e;
    std::vector<uint32_t>().swap(codes);
    const uint64_t most = s.objects;
    const uint32_t* list = entries.data();
    for (Gram& g : s.grams) {
      uint64_t reached = 0;
      for (uint32_t i = 0; i < g.count; ++i) reached += objectCount[list[i]];
      g.objects = std::min(reached, most);
      g.at = s.lists.size();
      postings::Append(list, g.count, s.lists);
      list += g.count;
    }
  }
};

PatternIndex::PatternIndex(std::span<const RegObject* const> objects, Field field,
                           size_t shardObjects)
    : field_(field), shardObjects_(shardObjects) {
  size_t n = objects.size();
  if (shardObjects == 0) shardObjects = shardSize(n);
  shards_.resize((n + shardObjects - 1) / shardObjects);
  for (size_t i = 0; i < shards_.size(); ++i) shards_[i].first = i * shardObjects;
  buildMissing(objects);
}

size_t PatternIndex::shardSize(size_t n) {
  return std::max(kShardObjects, (n + 15) / 16);
}

std::shared_ptr<const PatternIndex::Shard> PatternIndex::build(
    std::span<const RegObject* const> objects) const {
  auto s = std::make_shared<Shard>();
  s->objects = objects.size();
  Builder b(*s);
  if (field_ == Field::Path) {
    b.addPaths(objects);
  } else {
    b.addValues(objects);
    b.writeValueObjects();
  }
  b.writeGrams();
  s->lists.shrink_to_fit();
  s->valueObjects.shrink_to_fit();
  return s;
}

void PatternIndex::buildMissing(std::span<const RegObject* const> objects) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < shards_.size(); ++i)
    if (!shards_[i].shard) missing.push_back(i);
  RunSideBySide(missing.size(), [&](size_t k) {
    size_t i = missing[k];
    size_t end = i + 1 < shards_.size() ? shards_[i + 1].first : objects.size();
    shards_[i].shard = build(objects.subspan(shards_[i].first, end - shards_[i].first));
  });
}

const PatternIndex::Gram* PatternIndex::Shard::Find(uint32_t gram) const {
  auto it = std::lower_bound(grams.begin(), grams.end(), gram,
                             [](const Gram& g, uint32_t v) { return g.gram < v; });
  return it == grams.end() || it->gram != gram ? nullptr : &*it;
}

size_t PatternIndex::Shard::MemoryBytes() const {
  return grams.capacity() * sizeof(Gram) + lists.capacity() +
         valueAt.capacity() * sizeof(uint32_t) + valueObjects.capacity();
}

size_t PatternIndex::shardEstimate(const Shard& s, const std::vector<uint32_t>& grams) {
  size_t least = s.objects;
  for (uint32_t g : grams) {
    const Gram* found = s.Find(g);
    least = std::min<size_t>(least, found ? found->objects : 0);
  }
  return least;
}

size_t PatternIndex::Estimate(std::string_view needle) const {
  std::vector<uint32_t> grams = needleGrams(needle);
  size_t total = 0;
  for (const Part& p : shards_) {
    total += shardEstimate(*p.shard, grams);
    if (p.overlay && p.overlay->extra) total += shardEstimate(*p.overlay->extra, grams);
  }
  return total;
}

void PatternIndex::Candidates(std::string_view needle, std::vector<uint32_t>& out) const {
  std::vector<uint32_t> grams = needleGrams(needle);
  for (const Part& p : shards_) {
    if (p.overlay)
      partCandidates(p, grams, out);
    else
      shardCandidates(*p.shard, grams, p.first, out);
  }
}

// The shard's candidates where they lie now, merged with those of the objects added to it.
void PatternIndex::partCandidates(const Part& p, const std::vector<uint32_t>& grams,
                                  std::vector<uint32_t>& out) const {
  thread_local std::vector<uint32_t> kept, added;
  const Overlay& o = *p.overlay;
  kept.clear();
  added.clear();
  shardCandidates(*p.shard, grams, 0, kept);
  if (o.extra) shardCandidates(*o.extra, grams, 0, added);
  auto extra = added.begin();
  for (uint32_t e : kept) {
    const uint32_t at = o.at[e];
    if (at == kGone) continue;
    for (; extra != added.end() && o.extraAt[*extra] < at; ++extra)
      out.push_back(p.first + o.extraAt[*extra]);
    out.push_back(p.first + at);
  }
  for (; extra != added.end(); ++extra) out.push_back(p.first + o.extraAt[*extra]);
}

// The shortest list, narrowed by each longer one; the entries ascend, so each search in a
// longer list starts where the last one ended.
void PatternIndex::shardCandidates(const Shard& s, const std::vector<uint32_t>& grams,
                                   uint32_t first, std::vector<uint32_t>& out) const {
  thread_local std::vector<const Gram*> lists;
  thread_local std::vector<uint32_t> entries, objects;
  lists.clear();
  for (uint32_t g : grams) {
    const Gram* found = s.Find(g);
    if (!found) return;
    lists.push_back(found);
  }
  if (lists.empty()) return;
  std::sort(lists.begin(), lists.end(),
            [](const Gram* a, const Gram* b) { return a->count < b->count; });
  entries.clear();
  postings::Decode(s.lists.data() + lists.front()->at, lists.front()->count, entries);
  for (size_t l = 1; l < lists.size() && !entries.empty(); ++l) {
    postings::Cursor c(s.lists.data() + lists[l]->at, lists[l]->count);
    size_t kept = 0;
    for (uint32_t e : entries) {
      if (!c.Seek(e)) break;
      if (c.Value() == e) entries[kept++] = e;
    }
    entries.resize(kept);
  }
  if (field_ == Field::Path) {
    for (uint32_t e : entries) out.push_back(first + e);
    return;
  }
  objects.clear();
  // The entries ascend: one in the stride of the last one read goes on from there.
  const uint8_t* list = nullptr;
  uint32_t at = 0;  // the value whose list begins at `list`
  for (uint32_t e : entries) {
    if (!list || e / kValueStride != at / kValueStride) {
      list = s.valueObjects.data() + s.valueAt[e / kValueStride];
      at = e - e % kValueStride;
    }
    for (; at < e; ++at) list = postings::SkipCounted(list);
    list = postings::DecodeCounted(list, objects);
    ++at;
  }
  std::sort(objects.begin(), objects.end());
  objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
  for (uint32_t o : objects) out.push_back(first + o);
}

size_t PatternIndex::MemoryBytes() const {
  size_t bytes = shards_.capacity() * sizeof(Part) + shards_.size() * sizeof(Shard);
  for (const Part& p : shards_) {
    bytes += p.shard->MemoryBytes();
    if (!p.overlay) continue;
    const Overlay& o = *p.overlay;
    bytes += sizeof(Overlay) + (o.at.capacity() + o.extraAt.capacity()) * sizeof(uint32_t);
    if (o.extra) bytes += sizeof(Shard) + o.extra->MemoryBytes();
  }
  return bytes;
}

}  // namespace morvane
