#include "platform/hash.hpp"

#include <bit>
#include <cstring>

namespace morvane {

namespace {

constexpr uint64_t kK0 = 0xa0761d6478bd642full;
constexpr uint64_t kK1 = 0xe7037ed1a0b428dbull;

// The two halves of the 128-bit product folded into one: every input bit reaches every output
// bit, at one multiplication per eight bytes.
uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Eight bytes as a little-endian number, whatever the machine's byte order.
uint64_t load(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

uint64_t HashBytes(std::string_view bytes, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  uint64_t h = seed ^ kK0;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(&w, p, 8);
    else
      w = load(p, 8);
    h = fold(h ^ w, kK1);
  }
  // The length goes in with the tail, so that "a" and "a\0" differ.
  h = fold(h ^ load(p, n), kK1 ^ bytes.size());
  return fold(h, kK0);
}

uint64_t HashCombine(uint64_t h, uint64_t v) {
  return fold(h ^ kK1, v ^ kK0);
}

}  // namespace morvane
