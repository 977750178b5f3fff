#include "lookup/prefix_tree.hpp"

#include <algorithm>
#include <tuple>

namespace morvane {

namespace {

bool less(const PrefixTree::Entry& a, const PrefixTree::Entry& b) {
  return std::tie(a.hi, a.lo, a.len) < std::tie(b.hi, b.lo, b.len);
}

// The address with every bit after the first `len` cleared.
void mask(uint64_t& hi, uint64_t& lo, unsigned len) {
  if (len == 0) {
    hi = lo = 0;
  } else if (len < 64) {
    hi &= ~0ULL << (64 - len);
    lo = 0;
  } else if (len == 64) {
    lo = 0;
  } else if (len < 128) {
    lo &= ~0ULL << (128 - len);
  }
}

}  // namespace

PrefixTree::Entry PrefixTree::key(const IPNet& net) const {
  Entry e;
  const auto& b = net.Addr.Bytes;
  for (int i = 0; i < 8; ++i) e.hi = (e.hi << 8) | b[static_cast<size_t>(i)];
  for (int i = 8; i < 16; ++i) e.lo = (e.lo << 8) | b[static_cast<size_t>(i)];
  e.len = net.Bits;
  mask(e.hi, e.lo, e.len);
  return e;
}

IPNet PrefixTree::NetOf(const Entry& e) const {
  IPNet n;
  n.Addr.Family = family_;
  for (int i = 0; i < 8; ++i)
    n.Addr.Bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(e.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i)
    n.Addr.Bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(e.lo >> (56 - 8 * i));
  n.Bits = e.len;
  return n;
}

bool PrefixTree::Contains(const Entry& outer, const Entry& inner) {
  if (outer.len > inner.len) return false;
  uint64_t hi = inner.hi, lo = inner.lo;
  mask(hi, lo, outer.len);
  return hi == outer.hi && lo == outer.lo;
}

void PrefixTree::Add(const IPNet& net, uint32_t id) {
  Entry e = key(net);
  e.id = id;
  entries_.push_back(e);
}

void PrefixTree::Finish() {
  std::stable_sort(entries_.begin(), entries_.end(), less);
  // Grown one entry at a time, and kept for the whole load.
  entries_.shrink_to_fit();
  bool seen[129] = {};
  for (const auto& e : entries_) seen[e.len] = true;
  lengths_.clear();
  for (int l = 128; l >= 0; --l)
    if (seen[l]) lengths_.push_back(static_cast<uint8_t>(l));
}

std::span<const PrefixTree::Entry> PrefixTree::equal(uint64_t hi, uint64_t lo, uint8_t len) const {
  Entry k{hi, lo, len, 0};
  auto [b, e] = std::equal_range(entries_.begin(), entries_.end(), k, less);
  return {b, e};
}

std::span<const PrefixTree::Entry> PrefixTree::Exact(const IPNet& q) const {
  if (q.Addr.Family != family_) return {};
  Entry k = key(q);
  return equal(k.hi, k.lo, k.len);
}

std::vector<const PrefixTree::Entry*> PrefixTree::Covering(const IPNet& q, bool withExact) const {
  std::vector<const Entry*> out;
  if (q.Addr.Family != family_) return out;
  Entry k = key(q);
  for (uint8_t len : lengths_) {
    if (len > k.len || (len == k.len && !withExact)) continue;
    uint64_t hi = k.hi, lo = k.lo;
    mask(hi, lo, len);
    for (const Entry& e : equal(hi, lo, len)) out.push_back(&e);
  }
  return out;
}

std::vector<const PrefixTree::Entry*> PrefixTree::Inside(const IPNet& q, bool oneLevel) const {
  std::vector<const Entry*> out;
  if (q.Addr.Family != family_) return out;
  Entry k = key(q);
  // Every prefix inside q starts at or after q's address and shares its first bits, so the
  // run ends at the first entry that q does not contain.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), k, less);
  const Entry* top = nullptr;
  for (; it != entries_.end() && Contains(k, *it); ++it) {
    if (it->len == k.len) continue;
    if (oneLevel && top && Contains(*top, *it) &&
        !(top->len == it->len && top->hi == it->hi && top->lo == it->lo))
      continue;
    top = &*it;
    out.push_back(&*it);
  }
  return out;
}

}  // namespace morvane
