// Work side by side: the parts of a sort run on several threads and give what std::sort gives.
#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

TEST(RunSideBySideTest, CallsEveryIndexOnce) {
  for (size_t count : {0, 1, 7, 1000}) {
    std::vector<std::atomic<int>> calls(count);
    RunSideBySide(count, [&](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << count << " " << i;
  }
}

// Sizes below one part, at the edge of a second, and of several parts with an odd count, so
// that the merges pair parts of unequal lengths; texts compared as the engine compares names.
TEST(SortSideBySideTest, SortsAsStdSortDoes) {
  std::mt19937 random(7);
  for (size_t n : {0, 1, 8191, 8192, 2 * 8192 + 5, 4 * 8192 + 1, 100000}) {
    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; ++i)
      texts[i] = std::to_string(random() % (n + 1)) + "/" + std::to_string(i);
    std::vector<std::string> expected = texts;
    std::sort(expected.begin(), expected.end());
    SortSideBySide(texts.begin(), texts.end(), std::less<std::string>());
    EXPECT_EQ(texts, expected) << n;
  }
}

}  // namespace
}  // namespace morvane
