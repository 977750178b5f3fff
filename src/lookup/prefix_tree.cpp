/*
 * Does the bit arithmetic for PrefixTree on addresses held as two 64-bit halves, `hi` for the
 * first eight bytes and `lo` for the last eight.
 */
#include "lookup/prefix_tree.hpp"

namespace morvane::prefix_tree {

void Mask(uint64_t& hi, uint64_t& lo, unsigned len) {
  // Shifting a 64-bit value by 64 is undefined, so lengths 0 and 64 have their own branches;
  // length 24 shifts by 40.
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

std::pair<uint64_t, uint64_t> Split(const IPNet& net) {
  uint64_t hi = 0, lo = 0;
  const auto& b = net.Addr.Bytes;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[static_cast<size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[static_cast<size_t>(i)];
  return {hi, lo};
}

IPNet Join(uint8_t family, uint64_t hi, uint64_t lo, uint8_t len) {
  IPNet n;
  n.Addr.Family = family;
  for (int i = 0; i < 8; ++i)
    n.Addr.Bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i)
    n.Addr.Bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  n.Bits = len;
  return n;
}

}  // namespace morvane::prefix_tree
