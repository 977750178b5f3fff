#include "query/pattern_index.hpp"

#include <algorithm>
#include <string>

#include "platform/lower.hpp"
#include "platform/parallel.hpp"

namespace morvane {

namespace {

// Objects per shard: enough that a shard's tables pay for themselves, few enough that a large
// registry is spread over every helper thread of the load.
constexpr size_t kShardObjects = 1 << 16;

uint32_t gramAt(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2];
}

// Appends the trigrams of `lower`, a lower-cased text.
void appendGrams(std::string_view lower, std::vector<uint32_t>& out) {
  for (size_t i = 0; i + 3 <= lower.size(); ++i) out.push_back(gramAt(lower.data() + i));
}

// The distinct trigrams of one object's field, lower-cased as the matcher does; the trigrams
// of two values are not joined across their boundary, since a value is matched alone.
void objectGrams(const RegObject* o, PatternIndex::Field field, std::string& scratch,
                 std::vector<uint32_t>& out) {
  out.clear();
  if (field == PatternIndex::Field::Path) {
    ToLower(o->Ref, scratch);
    appendGrams(scratch, out);
  } else {
    for (const RegAttribute& a : o->Data) {
      ToLower(a.RawValue(), scratch);
      appendGrams(scratch, out);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// A table from trigram to a number (a count, then a position), open addressing: a shard has
// some ten thousand distinct trigrams, which a node-based map would allocate one by one.
class GramTable {
 public:
  GramTable() : keys_(1024, kEmpty), values_(1024) {}

  uint32_t& operator[](uint32_t gram) {
    if ((used_ + 1) * 2 > keys_.size()) grow();
    size_t i = find(gram);
    if (keys_[i] == kEmpty) {
      keys_[i] = gram;
      ++used_;
    }
    return values_[i];
  }
  // The trigrams held, ascending.
  std::vector<uint32_t> Sorted() const {
    std::vector<uint32_t> grams;
    grams.reserve(used_);
    for (uint32_t k : keys_)
      if (k != kEmpty) grams.push_back(k);
    std::sort(grams.begin(), grams.end());
    return grams;
  }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};  // trigrams use 24 bits

  size_t find(uint32_t gram) const {
    size_t mask = keys_.size() - 1;
    size_t i = (gram * 0x9E3779B1u) & mask;
    while (keys_[i] != kEmpty && keys_[i] != gram) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<uint32_t> keys(keys_.size() * 2, kEmpty), values(keys_.size() * 2);
    keys.swap(keys_);
    values.swap(values_);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == kEmpty) continue;
      size_t j = find(keys[i]);
      keys_[j] = keys[i];
      values_[j] = values[i];
    }
  }

  std::vector<uint32_t> keys_, values_;
  size_t used_ = 0;
};

// The distinct trigrams of a needle that is already lower-cased.
std::vector<uint32_t> needleGrams(std::string_view needle) {
  std::vector<uint32_t> grams;
  appendGrams(needle, grams);
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

using List = std::pair<const uint32_t*, const uint32_t*>;

size_t sizeOf(const List& l) {
  return l.second - l.first;
}

}  // namespace

PatternIndex::PatternIndex(const std::vector<const RegObject*>& objects, Field field) {
  size_t n = objects.size();
  shards_.resize((n + kShardObjects - 1) / kShardObjects);
  for (size_t i = 0; i < shards_.size(); ++i) {
    shards_[i].first = i * kShardObjects;
    shards_[i].end = std::min(n, (i + 1) * kShardObjects);
  }
  RunSideBySide(shards_.size(), [&](size_t i) { build(shards_[i], objects, field); });
}

// Two passes over the shard's objects: the first counts each trigram's objects, the second
// writes each object's id into the lists of its trigrams, which thus come out ascending.
void PatternIndex::build(Shard& s, const std::vector<const RegObject*>& objects, Field field) {
  std::vector<uint32_t> codes, ends, grams;
  std::string scratch;
  GramTable table;
  ends.reserve(s.end - s.first);
  for (uint32_t id = s.first; id < s.end; ++id) {
    objectGrams(objects[id], field, scratch, grams);
    for (uint32_t g : grams) ++table[g];
    codes.insert(codes.end(), grams.begin(), grams.end());
    ends.push_back(codes.size());
  }
  s.grams = table.Sorted();
  s.starts.resize(s.grams.size() + 1);
  uint32_t at = 0;
  for (size_t g = 0; g < s.grams.size(); ++g) {
    uint32_t& slot = table[s.grams[g]];
    s.starts[g] = at;
    at += slot;
    slot = s.starts[g];  // from now on, where the list's next id goes
  }
  s.starts.back() = at;
  s.ids.resize(at);
  size_t c = 0;
  for (uint32_t id = s.first; id < s.end; ++id)
    for (; c < ends[id - s.first]; ++c) s.ids[table[codes[c]]++] = id;
}

List PatternIndex::Shard::Postings(uint32_t gram) const {
  auto it = std::lower_bound(grams.begin(), grams.end(), gram);
  if (it == grams.end() || *it != gram) return {nullptr, nullptr};
  size_t g = it - grams.begin();
  return {ids.data() + starts[g], ids.data() + starts[g + 1]};
}

size_t PatternIndex::Estimate(std::string_view needle) const {
  std::vector<uint32_t> grams = needleGrams(needle);
  size_t total = 0;
  for (const Shard& s : shards_) {
    size_t least = s.end - s.first;
    for (uint32_t g : grams) least = std::min(least, sizeOf(s.Postings(g)));
    total += least;
  }
  return total;
}

void PatternIndex::Candidates(std::string_view needle, std::vector<uint32_t>& out) const {
  std::vector<uint32_t> grams = needleGrams(needle);
  std::vector<List> lists;
  for (const Shard& s : shards_) {
    lists.clear();
    for (uint32_t g : grams) lists.push_back(s.Postings(g));
    std::sort(lists.begin(), lists.end(),
              [](const List& a, const List& b) { return sizeOf(a) < sizeOf(b); });
    if (lists.empty() || sizeOf(lists.front()) == 0) continue;
    // The shortest list, narrowed by each longer one; both ascend, so each search starts where
    // the last one ended.
    size_t base = out.size();
    out.insert(out.end(), lists.front().first, lists.front().second);
    for (size_t l = 1; l < lists.size() && out.size() > base; ++l) {
      const uint32_t* p = lists[l].first;
      size_t kept = base;
      for (size_t i = base; i < out.size(); ++i) {
        p = std::lower_bound(p, lists[l].second, out[i]);
        if (p == lists[l].second) break;
        if (*p == out[i]) out[kept++] = out[i];
      }
      out.resize(kept);
    }
  }
}

size_t PatternIndex::MemoryBytes() const {
  size_t bytes = shards_.capacity() * sizeof(Shard);
  for (const Shard& s : shards_)
    bytes += (s.grams.capacity() + s.starts.capacity() + s.ids.capacity()) * sizeof(uint32_t);
  return bytes;
}

}  // namespace morvane
