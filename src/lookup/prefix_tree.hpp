// Prefixes of one address family with a number attached to each (an index into the caller's
// objects), searched the way a prefix tree is walked: the prefixes that cover a query, from
// the most specific up, and the prefixes below it. The prefixes are kept in one sorted array
// (address, then length), so the prefixes below a query are one contiguous run, and a
// covering prefix of each length that occurs is found by one binary search: no look-up walks
// the whole set, and the index costs 24 bytes a prefix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/cidr.hpp"

namespace morvane {

class PrefixTree {
 public:
  struct Entry {
    uint64_t hi = 0, lo = 0;  // the network address, most significant bits first
    uint8_t len = 0;
    uint32_t id = 0;
  };

  explicit PrefixTree(uint8_t family = 4) : family_(family) {}

  // Adds `net` (of this tree's family) with `id`; Finish must be called before searching.
  void Add(const IPNet& net, uint32_t id);
  void Finish();

  uint8_t Family() const { return family_; }
  size_t Size() const { return entries_.size(); }

  // The entries of exactly `q`.
  std::span<const Entry> Exact(const IPNet& q) const;
  // The entries that cover `q` with a length of at most `q.Bits` (`q` itself included when
  // `withExact`), most specific first.
  std::vector<const Entry*> Covering(const IPNet& q, bool withExact) const;
  // The entries strictly inside `q`, in address order; with `oneLevel` only those not inside
  // another entry strictly inside `q`.
  std::vector<const Entry*> Inside(const IPNet& q, bool oneLevel) const;

  // The network of an entry.
  IPNet NetOf(const Entry& e) const;
  static bool Contains(const Entry& outer, const Entry& inner);

 private:
  Entry key(const IPNet& net) const;
  std::span<const Entry> equal(uint64_t hi, uint64_t lo, uint8_t len) const;

  uint8_t family_;
  std::vector<Entry> entries_;
  std::vector<uint8_t> lengths_;  // the lengths that occur, longest first
};

}  // namespace morvane
