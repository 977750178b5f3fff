// Prefixes of one address family with an id attached to each (the caller's index of an entry,
// or the object itself), searched the way a prefix tree is walked: the prefixes that cover a
// query, from the most specific up, and the prefixes below it. The prefixes are kept in one
// sorted list (address, then length, then the order they were added in), so the prefixes below
// a query are one contiguous run, and a covering prefix of each length that occurs is found by
// one binary search: no look-up walks the whole set. The list is in chunks (chunked_list.hpp),
// so that a tree patched from another shares what the patch left alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "lookup/chunked_list.hpp"
#include "platform/cidr.hpp"

namespace morvane {

namespace prefix_tree {
// The address with every bit after the first `len` cleared.
void Mask(uint64_t& hi, uint64_t& lo, unsigned len);
// The address of `net`, most significant bits first.
std::pair<uint64_t, uint64_t> Split(const IPNet& net);
IPNet Join(uint8_t family, uint64_t hi, uint64_t lo, uint8_t len);
}  // namespace prefix_tree

template <typename Id>
class PrefixTree {
 public:
  struct Entry {
    uint64_t hi = 0, lo = 0;  // the network address, most significant bits first
    Id id{};
    uint8_t len = 0;
    bool operator==(const Entry&) const = default;
  };

  explicit PrefixTree(uint8_t family = 4) : family_(family) {}

  // The entry of `net` with `id`.
  static Entry EntryOf(const IPNet& net, Id id) {
    Entry e;
    std::tie(e.hi, e.lo) = prefix_tree::Split(net);
    e.len = net.Bits;
    prefix_tree::Mask(e.hi, e.lo, e.len);
    e.id = id;
    return e;
  }
  static bool KeyLess(const Entry& a, const Entry& b) {
    return std::tie(a.hi, a.lo, a.len) < std::tie(b.hi, b.lo, b.len);
  }

  // Adds `net` (of this tree's family) with `id`; Finish must be called before searching.
  void Add(const IPNet& net, Id id) { pending_.push_back(EntryOf(net, id)); }
  void Finish() {
    std::stable_sort(pending_.begin(), pending_.end(), KeyLess);
    lengthCount_.fill(0);
    for (const Entry& e : pending_) ++lengthCount_[e.len];
    // Grown one entry at a time, and kept for the whole load.
    pending_.shrink_to_fit();
    entries_ = ChunkedList<Entry>(std::move(pending_));
    pending_ = {};
    noteLengths();
  }

  // The tree with the entries `removed` taken out and `added` put in (neither sorted), where
  // `tie(a, b)` orders the ids of entries of one prefix as they were added. None when a removed
  // entry is not in the tree.
  template <typename Tie>
  std::optional<PrefixTree> Patched(std::vector<Entry> removed, std::vector<Entry> added,
                                    Tie tie) const {
    auto less = [&](const Entry& a, const Entry& b) {
      if (KeyLess(a, b)) return true;
      return !KeyLess(b, a) && tie(a.id, b.id);
    };
    std::sort(removed.begin(), removed.end(), less);
    std::sort(added.begin(), added.end(), less);
    auto entries = entries_.Patched(removed, added, less);
    if (!entries) return std::nullopt;
    PrefixTree out(family_);
    out.entries_ = std::move(*entries);
    out.lengthCount_ = lengthCount_;
    for (const Entry& e : removed) --out.lengthCount_[e.len];
    for (const Entry& e : added) ++out.lengthCount_[e.len];
    out.noteLengths();
    return out;
  }

  uint8_t Family() const { return family_; }
  size_t Size() const { return entries_.size(); }
  size_t Bytes() const { return entries_.Bytes(); }

  // The entries of exactly `q`.
  std::vector<const Entry*> Exact(const IPNet& q) const {
    std::vector<const Entry*> out;
    if (q.Addr.Family != family_) return out;
    Entry k = EntryOf(q, Id{});
    equal(k, out);
    return out;
  }
  // The entries that cover `q` with a length of at most `q.Bits` (`q` itself included when
  // `withExact`), most specific first.
  std::vector<const Entry*> Covering(const IPNet& q, bool withExact) const {
    std::vector<const Entry*> out;
    if (q.Addr.Family != family_) return out;
    const Entry k = EntryOf(q, Id{});
    for (uint8_t len : lengths_) {
      if (len > k.len || (len == k.len && !withExact)) continue;
      Entry c = k;
      c.len = len;
      prefix_tree::Mask(c.hi, c.lo, len);
      equal(c, out);
    }
    return out;
  }
  // The entries strictly inside `q`, in address order; with `oneLevel` only those not inside
  // another entry strictly inside `q`.
  std::vector<const Entry*> Inside(const IPNet& q, bool oneLevel) const {
    std::vector<const Entry*> out;
    if (q.Addr.Family != family_) return out;
    const Entry k = EntryOf(q, Id{});
    // Every prefix inside q starts at or after q's address and shares its first bits, so the
    // run ends at the first entry that q does not contain.
    auto it = entries_.PartitionPoint([&](const Entry& e) { return KeyLess(e, k); });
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

  // The network of an entry.
  IPNet NetOf(const Entry& e) const { return prefix_tree::Join(family_, e.hi, e.lo, e.len); }
  static bool Contains(const Entry& outer, const Entry& inner) {
    if (outer.len > inner.len) return false;
    uint64_t hi = inner.hi, lo = inner.lo;
    prefix_tree::Mask(hi, lo, outer.len);
    return hi == outer.hi && lo == outer.lo;
  }

 private:
  // Appends the entries of exactly k's prefix.
  void equal(const Entry& k, std::vector<const Entry*>& out) const {
    auto it = entries_.PartitionPoint([&](const Entry& e) { return KeyLess(e, k); });
    for (; it != entries_.end() && !KeyLess(k, *it); ++it) out.push_back(&*it);
  }
  void noteLengths() {
    lengths_.clear();
    for (int l = 128; l >= 0; --l)
      if (lengthCount_[static_cast<size_t>(l)] > 0) lengths_.push_back(static_cast<uint8_t>(l));
  }

  uint8_t family_;
  std::vector<Entry> pending_;  // added, until Finish
  ChunkedList<Entry> entries_;
  std::array<uint32_t, 129> lengthCount_{};
  std::vector<uint8_t> lengths_;  // the lengths that occur, longest first
};

}  // namespace morvane
