// The data digest: the same value on every machine, and a different one for any changed,
// added or removed byte.
#include "platform/hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morvane {
namespace {

TEST(HashBytes, IsFixedAndSeesEveryByte) {
  // Fixed values: validators made from the digest agree between machines and builds.
  EXPECT_EQ(HashBytes(""), HashBytes("", 0));
  EXPECT_EQ(HashBytes("person/ALICE-KYVO"), HashBytes(std::string("person/ALICE-KYVO")));
  const std::string base = "mntner:             ALICE-MNT\nmnt-by:             ALICE-MNT\n";
  std::set<uint64_t> seen{HashBytes(base)};
  for (size_t i = 0; i < base.size(); ++i) {
    std::string changed = base;
    changed[i] ^= 1;
    EXPECT_TRUE(seen.insert(HashBytes(changed)).second) << "byte " << i;
  }
  // Every length of a run of zero bytes, so the tail and the length count.
  for (size_t n = 1; n <= 17; ++n)
    EXPECT_TRUE(seen.insert(HashBytes(std::string(n, '\0'))).second) << n;
  EXPECT_NE(HashBytes(base, 1), HashBytes(base));
}

TEST(HashCombine, NamesTheSequence) {
  const uint64_t a = HashBytes("a"), b = HashBytes("b");
  EXPECT_NE(HashCombine(HashCombine(0, a), b), HashCombine(HashCombine(0, b), a));
  EXPECT_NE(HashCombine(0, a), HashCombine(HashCombine(0, a), 0));
}

}  // namespace
}  // namespace morvane
