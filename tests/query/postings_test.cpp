#include "query/postings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

struct ListCase {
  const char* what;
  uint32_t n, gap;  // `n` ids spaced by `gap`, 0 for random gaps
};

// Lengths about the block boundaries, gaps of every varint length, and the id 0.
const ListCase kLists[] = {
    {"empty", 0, 1},
    {"one", 1, 1},
    {"one block", postings::kBlock, 1},
    {"one past a block", postings::kBlock + 1, 1},
    {"three blocks and a bit", 3 * postings::kBlock + 5, 3},
    {"four-byte gaps", 200, 1u << 24},
    {"five-byte gaps", 15, 1u << 28},
    {"random gaps", 5000, 0},
};

std::vector<uint32_t> idsOf(const ListCase& c) {
  std::mt19937 rng(c.n);
  std::vector<uint32_t> ids;
  uint32_t v = 0;
  for (uint32_t i = 0; i < c.n; ++i) {
    ids.push_back(v);
    v += c.gap ? c.gap : 1 + rng() % (rng() % 4 == 0 ? 100000 : 20);
  }
  return ids;
}

class PostingsTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(PostingsTest, DecodesWhatWasWritten) {
  std::vector<uint32_t> ids = idsOf(GetParam());
  std::vector<uint8_t> bytes{0xee};  // a list need not begin the buffer
  postings::Append(ids.data(), ids.size(), bytes);
  std::vector<uint32_t> back;
  postings::Decode(bytes.data() + 1, ids.size(), back);
  EXPECT_EQ(back, ids);

  // Counted lists one after another: each is found by skipping the ones before it.
  std::vector<uint8_t> counted;
  const uint32_t one = 7;
  postings::AppendCounted(ids.data(), ids.size(), counted);
  postings::AppendCounted(&one, 1, counted);
  postings::AppendCounted(ids.data(), ids.size(), counted);
  const uint8_t* second = postings::SkipCounted(counted.data());
  const uint8_t* third = postings::SkipCounted(second);
  EXPECT_EQ(postings::SkipCounted(third), counted.data() + counted.size());
  back.clear();
  postings::DecodeCounted(counted.data(), back);
  EXPECT_EQ(back, ids);
  back.clear();
  postings::DecodeCounted(second, back);
  EXPECT_EQ(back, std::vector<uint32_t>{one});
  back.clear();
  postings::DecodeCounted(third, back);
  EXPECT_EQ(back, ids);
}

// Seeks for every id and for the ones between, ascending with some skipped, as an intersection
// does them: each finds the first id at or past the one asked for.
TEST_P(PostingsTest, SeeksFindTheFirstIdAtOrPast) {
  std::vector<uint32_t> ids = idsOf(GetParam());
  std::vector<uint8_t> bytes;
  postings::Append(ids.data(), ids.size(), bytes);
  for (uint32_t stride : {1u, 7u, 200u}) {
    postings::Cursor c(bytes.data(), ids.size());
    for (size_t i = 0; i < ids.size(); i += stride) {
      for (uint32_t target : {ids[i] - (i > 0 && ids[i] > ids[i - 1] + 1), ids[i]}) {
        auto want = std::lower_bound(ids.begin(), ids.end(), target);
        ASSERT_TRUE(c.Seek(target)) << GetParam().what << " " << target;
        EXPECT_EQ(c.Value(), *want) << GetParam().what << " " << target;
      }
    }
    if (!ids.empty()) {
      EXPECT_FALSE(c.Seek(ids.back() + 1)) << GetParam().what;
    }
  }
  if (!ids.empty()) {
    postings::Cursor none(bytes.data(), ids.size());
    EXPECT_FALSE(none.Seek(ids.back() + 1)) << GetParam().what;
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, PostingsTest, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<ListCase>& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace morvane
