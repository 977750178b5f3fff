// The chunked sorted list under patches: the elements a patch leaves are those of a list sorted
// again, wherever the edits fall (first, last, across a chunk's edge, a chunk emptied, many
// into one chunk, an empty list), a series of patches each on the one before stays so, and a
// patch shares the elements of the chunks it did not touch.
#include "lookup/chunked_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// A key and a version: a removed element and the one that replaces it share the key.
using Item = std::pair<int, int>;
bool keyLess(const Item& a, const Item& b) {
  return a.first < b.first;
}
using List = ChunkedList<Item>;

std::vector<Item> items(const List& l) {
  return std::vector<Item>(l.begin(), l.end());
}

// Keys 0, 10, 20, ... of version 0.
std::vector<Item> evenly(int n) {
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) out.push_back({10 * i, 0});
  return out;
}

std::optional<List> patch(const List& l, std::vector<Item> removed, std::vector<Item> added) {
  std::sort(removed.begin(), removed.end(), keyLess);
  std::sort(added.begin(), added.end(), keyLess);
  return l.Patched(removed, added, keyLess);
}

// What the list holds after the patch: `before` without `removed`, with `added`, sorted.
std::vector<Item> expected(std::vector<Item> before, const std::vector<Item>& removed,
                           const std::vector<Item>& added) {
  for (const Item& r : removed) before.erase(std::find(before.begin(), before.end(), r));
  before.insert(before.end(), added.begin(), added.end());
  std::sort(before.begin(), before.end());
  return before;
}

TEST(ChunkedListTest, PatchGivesTheSortedList) {
  struct Case {
    const char* name;
    int size;
    std::vector<Item> removed, added;
  } cases[] = {
      {"first out", 40, {{0, 0}}, {}},
      {"last out", 40, {{390, 0}}, {}},
      {"before the first", 40, {}, {{-5, 0}}},
      {"after the last", 40, {}, {{1000, 0}}},
      {"across a chunk's edge", 40, {{70, 0}, {80, 0}}, {{75, 0}, {85, 0}}},
      {"replaced in place", 40, {{120, 0}}, {{120, 1}}},
      {"a chunk emptied",
       40,
       {{80, 0}, {90, 0}, {100, 0}, {110, 0}, {120, 0}, {130, 0}, {140, 0}, {150, 0}},
       {}},
      {"many into one chunk",
       40,
       {},
       {{1, 0},
        {2, 0},
        {3, 0},
        {4, 0},
        {5, 0},
        {6, 0},
        {7, 0},
        {8, 0},
        {9, 0},
        {11, 0},
        {12, 0},
        {13, 0},
        {14, 0},
        {15, 0},
        {16, 0},
        {17, 0},
        {18, 0},
        {19, 0}}},
      {"everything out", 5, {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}}, {}},
      {"into an empty list", 0, {}, {{3, 0}, {1, 0}, {2, 0}}},
  };
  for (const Case& c : cases) {
    List l(evenly(c.size), 8);
    auto got = patch(l, c.removed, c.added);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(items(*got), expected(evenly(c.size), c.removed, c.added)) << c.name;
    EXPECT_EQ(got->size(), items(*got).size()) << c.name;
    // The list patched from is left as it was.
    EXPECT_EQ(items(l), evenly(c.size)) << c.name;
  }
}

TEST(ChunkedListTest, ARemovedElementThatIsNotThereFailsThePatch) {
  List l(evenly(40), 8);
  EXPECT_FALSE(patch(l, {{55, 0}}, {}));
  EXPECT_FALSE(patch(l, {{50, 1}}, {{50, 2}}));
  EXPECT_FALSE(patch(List(), {{0, 0}}, {}));
}

TEST(ChunkedListTest, SeriesOfPatchesStaysSortedAndSharesUntouchedChunks) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::vector<Item> want = evenly(2000);
    List l(want, 8);
    int version = 0;
    for (int round = 0; round < 60; ++round) {
      std::vector<Item> removed, added;
      std::vector<Item> pool = want;
      std::shuffle(pool.begin(), pool.end(), rng);
      const size_t outs = rng() % 3, ins = rng() % 3;
      for (size_t i = 0; i < outs && i < pool.size(); ++i) {
        removed.push_back(pool[i]);
        // Some are replaced by a new version under the same key.
        if (rng() % 2) added.push_back({pool[i].first, ++version});
      }
      for (size_t i = 0; i < ins; ++i)
        added.push_back({static_cast<int>(rng() % 4000) * 10 + 5, ++version});
      std::sort(added.begin(), added.end());
      added.erase(std::unique(added.begin(), added.end(),
                              [](const Item& a, const Item& b) { return a.first == b.first; }),
                  added.end());
      // Keys that are there already and not removed are not added again.
      std::erase_if(added, [&](const Item& a) {
        return std::any_of(want.begin(), want.end(), [&](const Item& w) {
          return w.first == a.first &&
                 std::find(removed.begin(), removed.end(), w) == removed.end();
        });
      });
      auto next = patch(l, removed, added);
      ASSERT_TRUE(next) << seed << " " << round;
      want = expected(want, removed, added);
      ASSERT_EQ(items(*next), want) << seed << " " << round;
      // Each edit touches one chunk (of fewer than twice 8 elements), and one more at most is
      // joined with it: the elements of every other chunk are the list's before, at their
      // addresses.
      std::vector<const Item*> was;
      for (const Item& i : l) was.push_back(&i);
      std::sort(was.begin(), was.end());
      size_t shared = 0;
      for (const Item& i : *next) shared += std::binary_search(was.begin(), was.end(), &i);
      const size_t edits = removed.size() + added.size();
      EXPECT_GE(shared + edits * 3 * 16, std::min(l.size(), next->size())) << seed << " " << round;
      l = std::move(*next);
    }
    // Chunks stay about their size: neither joined into a few nor split into crumbs.
    EXPECT_GT(l.Chunks(), l.size() / 32);
    EXPECT_LT(l.Chunks(), l.size() / 2);
  }
}

}  // namespace
}  // namespace morvane
