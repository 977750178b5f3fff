// A fast 64-bit digest of bytes, eight at a time, the same on every machine: what a load uses
// to name the data it read when no commit names it. Not for anything an adversary must not
// collide on purpose.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvane {

// The digest of `bytes`, continuing from `seed`.
uint64_t HashBytes(std::string_view bytes, uint64_t seed = 0);
// `h` followed by the value `v`, order-dependent: HashCombine(HashCombine(s, a), b) names the
// sequence a, b.
uint64_t HashCombine(uint64_t h, uint64_t v);

}  // namespace morvane
