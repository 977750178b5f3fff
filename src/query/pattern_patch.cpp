// The pattern index of the next registry made from the index of the one before: the parts
// (query/pattern_index.hpp) that hold no change are shared as they are, those that hold a few
// share their shard with a note of the changes, and the rest are built again.
#include <algorithm>
#include <atomic>

#include "platform/parallel.hpp"
#include "query/pattern_index.hpp"

namespace morvane {

namespace {

std::span<const uint32_t>::iterator from(std::span<const uint32_t> ids, uint32_t id) {
  return std::lower_bound(ids.begin(), ids.end(), id);
}

// How many of `ids`, ascending, are below `id`.
uint32_t below(std::span<const uint32_t> ids, uint32_t id) {
  return from(ids, id) - ids.begin();
}

}  // namespace

PatternIndex::PatternIndex(const PatternIndex& base, std::span<const RegObject* const> before,
                           std::span<const RegObject* const> objects,
                           std::span<const uint32_t> removed, std::span<const uint32_t> addedAt)
    : field_(base.field_), shardObjects_(base.shardObjects_) {
  const size_t n = objects.size(), count = base.shards_.size();
  if (count == 0 || before.size() - removed.size() + addedAt.size() != n) {
    *this = PatternIndex(objects, field_, shardObjects_);
    return;
  }
  // Where each part of `base` begins after the change: an added object goes with the part of
  // the object it comes before, the last part for one after them all.
  std::vector<uint32_t> oldAt(count + 1), newAt(count + 1);
  for (size_t i = 0; i < count; ++i) {
    oldAt[i] = base.shards_[i].first;
    newAt[i] = oldAt[i] - below(removed, oldAt[i]) + below(addedAt, oldAt[i]);
  }
  oldAt[count] = before.size();
  newAt[count] = n;
  // Each part as it is after the change, with a null shard where it is due to be built again;
  // those with changes made side by side, as their small indexes are built.
  std::vector<Part> parts(count);
  std::vector<size_t> changed;
  for (size_t i = 0; i < count; ++i) {
    parts[i] = {newAt[i], base.shards_[i].shard, base.shards_[i].overlay};
    if (newAt[i + 1] - newAt[i] != oldAt[i + 1] - oldAt[i] ||
        below(removed, oldAt[i]) != below(removed, oldAt[i + 1]))
      changed.push_back(i);
  }
  std::atomic<bool> consistent = true;
  RunSideBySide(changed.size(), [&](size_t k) {
    const size_t i = changed[k];
    const Part& old = base.shards_[i];
    auto r = from(removed, oldAt[i]), rEnd = from(removed, oldAt[i + 1]);
    auto a = from(addedAt, oldAt[i]);
    auto aEnd = i + 1 < count ? from(addedAt, oldAt[i + 1]) : addedAt.end();
    // Where each object of the old part lies in the new one; an object replaced by one of the
    // same text (the one added last before it) lies where that one does.
    std::vector<uint32_t> newOf(oldAt[i + 1] - oldAt[i], kGone);
    uint32_t at = 0;
    for (uint32_t id = oldAt[i];; ++id) {
      uint32_t last = kGone;
      for (; a != aEnd && *a == id; ++a) last = at++;
      if (id == oldAt[i + 1]) break;
      if (r != rEnd && *r == id) {
        ++r;
        if (last != kGone && sameText(before[id], objects[newAt[i] + last]))
          newOf[id - oldAt[i]] = last;
        continue;
      }
      newOf[id - oldAt[i]] = at++;
    }
    if (at != newAt[i + 1] - newAt[i]) {
      consistent = false;
      return;
    }
    bool same = false;
    parts[i].overlay = overlay(old, newOf, objects.subspan(newAt[i], at), same);
    if (same) parts[i].overlay = old.overlay;
    if (!same && !parts[i].overlay) parts[i].shard.reset();
  });
  if (!consistent) {
    *this = PatternIndex(objects, field_, shardObjects_);
    return;
  }
  if (!cutAgain(parts, objects)) return;
  buildMissing(objects);
}

bool PatternIndex::cutAgain(const std::vector<Part>& parts,
                            std::span<const RegObject* const> objects) {
  const size_t n = objects.size(), count = parts.size();
  const size_t target = shardObjects_ ? shardObjects_ : shardSize(n);
  auto end = [&](size_t i) { return i + 1 < count ? parts[i + 1].first : n; };
  size_t rebuilt = 0;
  for (size_t i = 0; i < count;) {
    if (parts[i].shard) {
      shards_.push_back(parts[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < count && !parts[j].shard) ++j;
    uint32_t from = parts[i].first, to = j < count ? parts[j].first : n;
    // A run too small for a shard of its own takes in a neighbour, so that shards do not grow
    // fewer objects from patch to patch.
    if (to > from && to - from < target / 2) {
      if (j < count) {
        to = end(j++);
      } else if (!shards_.empty()) {
        from = shards_.back().first;
        shards_.pop_back();
      }
    }
    const size_t pieces = std::max<size_t>(1, (to - from + target / 2) / target);
    for (size_t k = 0; to > from && k < pieces; ++k)
      shards_.push_back({static_cast<uint32_t>(from + (to - from) * k / pieces), nullptr, nullptr});
    rebuilt += to - from;
    i = j;
  }
  // Past half the objects, the whole index costs no more and comes out evenly cut.
  if (rebuilt <= n / 2) return true;
  *this = PatternIndex(objects, field_, shardObjects_);
  return false;
}

std::shared_ptr<const PatternIndex::Overlay> PatternIndex::overlay(
    const Part& old, std::span<const uint32_t> newOf, std::span<const RegObject* const> objects,
    bool& same) const {
  const Shard& s = *old.shard;
  auto o = std::make_shared<Overlay>();
  o->at.resize(s.objects);
  std::vector<bool> held(objects.size());
  bool moved = false;
  uint32_t gone = 0;
  for (uint32_t e = 0; e < s.objects; ++e) {
    const uint32_t was = old.overlay ? old.overlay->at[e] : e;
    const uint32_t now = was == kGone ? kGone : newOf[was];
    o->at[e] = now;
    moved = moved || now != was;
    if (now == kGone)
      ++gone;
    else
      held[now] = true;
  }
  std::vector<const RegObject*> extra;
  for (uint32_t k = 0; k < objects.size(); ++k) {
    if (held[k]) continue;
    o->extraAt.push_back(k);
    extra.push_back(objects[k]);
  }
  // Without objects added now or before, a part whose objects did not move is as it was.
  same = !moved && extra.empty() && (!old.overlay || old.overlay->extraAt.empty());
  if (same) return nullptr;
  if (gone + extra.size() > s.objects / 16) return nullptr;
  if (!extra.empty()) o->extra = build(extra);
  return o;
}

bool PatternIndex::sameText(const RegObject* a, const RegObject* b) const {
  if (a == b) return true;
  if (field_ == Field::Path) return a->Ref == b->Ref;
  if (a->Data.size() != b->Data.size()) return false;
  for (size_t i = 0; i < a->Data.size(); ++i)
    if (a->Data[i].RawValue() != b->Data[i].RawValue()) return false;
  return true;
}

size_t PatternIndex::SharedShards(const PatternIndex& other) const {
  std::vector<const Shard*> theirs;
  for (const Part& p : other.shards_) theirs.push_back(p.shard.get());
  std::sort(theirs.begin(), theirs.end());
  size_t shared = 0;
  for (const Part& p : shards_)
    shared += std::binary_search(theirs.begin(), theirs.end(), p.shard.get());
  return shared;
}

}  // namespace morvane
