#include "rtr/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/serial.hpp"

namespace morvane::rtr {
namespace {

Triple v4(uint8_t third, uint32_t asn, uint8_t maxLength = 24) {
  Triple t;
  t.Addr[0] = 172;
  t.Addr[1] = 20;
  t.Addr[2] = third;
  t.Length = 24;
  t.MaxLength = maxLength;
  t.ASN = asn;
  return t;
}

Triple v6(uint32_t asn) {
  Triple t;
  t.V6 = true;
  t.Addr[0] = 0xfd;
  t.Length = 48;
  t.MaxLength = 64;
  t.ASN = asn;
  return t;
}

TEST(SerialTest, ArithmeticAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool less;
  } cases[] = {
      {1, 2, true},
      {2, 1, false},
      {7, 7, false},
      {0xffffffffu, 0, true},
      {0, 0xffffffffu, false},
      {0xfffffff0u, 5, true},
      {0, 0x7fffffffu, true},
      {0, 0x80000000u, false},  // exactly half way: undefined, neither precedes
      {0x80000000u, 0, false},
      {0, 0x80000001u, false},  // more than half way round: b precedes a
      {0x80000001u, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(SerialBefore(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(HistoryTest, DifferenceAndComposition) {
  const std::vector<Triple> a{v4(1, 1), v4(2, 2), v6(3)};
  const std::vector<Triple> b{v4(2, 2), v4(3, 3), v6(3)};
  Delta d = Difference(a, b);
  EXPECT_EQ(d.Announce, (std::vector<Triple>{v4(3, 3)}));
  EXPECT_EQ(d.Withdraw, (std::vector<Triple>{v4(1, 1)}));
  // Back again: everything cancels.
  Delta back = Compose(d, Difference(b, a));
  EXPECT_TRUE(back.Announce.empty());
  EXPECT_TRUE(back.Withdraw.empty());
  // A changed maximum length is a withdrawal and an announcement in one step.
  Delta ml = Difference({v4(1, 1, 24)}, {v4(1, 1, 28)});
  EXPECT_EQ(ml.Withdraw, (std::vector<Triple>{v4(1, 1, 24)}));
  EXPECT_EQ(ml.Announce, (std::vector<Triple>{v4(1, 1, 28)}));
}

TEST(HistoryTest, SerialsAndDeltasAcrossTheWrap) {
  // Ten triples that stay throughout, so that no difference outgrows the set.
  auto with = [](std::vector<Triple> t) {
    for (uint8_t i = 100; i < 110; ++i) t.push_back(v4(i, 100));
    std::sort(t.begin(), t.end());
    return t;
  };
  History h(0xfffffffeu, 3);
  EXPECT_FALSE(h.HasData());
  EXPECT_EQ(h.From(0xfffffffeu), nullptr);

  EXPECT_TRUE(h.Update(with({v4(1, 1), v4(2, 2)})));  // first set: first serial, nothing to diff
  EXPECT_EQ(h.Serial(), 0xfffffffeu);
  EXPECT_TRUE(h.Deltas().empty());
  EXPECT_FALSE(h.Update(with({v4(1, 1), v4(2, 2)})));  // unchanged: no new serial
  EXPECT_EQ(h.Serial(), 0xfffffffeu);

  EXPECT_TRUE(h.Update(with({v4(1, 1), v4(2, 2), v6(9)})));  // announce
  EXPECT_EQ(h.Serial(), 0xffffffffu);
  EXPECT_TRUE(h.Update(with({v4(2, 2), v6(9)})));  // withdraw
  EXPECT_EQ(h.Serial(), 0u);
  EXPECT_TRUE(h.Update(with({v4(2, 2), v4(3, 3)})));  // both in one step
  EXPECT_EQ(h.Serial(), 1u);

  ASSERT_NE(h.From(1), nullptr);
  EXPECT_EQ(h.From(1)->size(), 0u);
  const Delta* last = h.From(0);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Announce, (std::vector<Triple>{v4(3, 3)}));
  EXPECT_EQ(last->Withdraw, (std::vector<Triple>{v6(9)}));
  // From before the announcement of v6(9): it never shows, announced and withdrawn since.
  const Delta* old = h.From(0xfffffffeu);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->Announce, (std::vector<Triple>{v4(3, 3)}));
  EXPECT_EQ(old->Withdraw, (std::vector<Triple>{v4(1, 1)}));
  EXPECT_EQ(h.Deltas().front().From, 0u);

  // Depth 3: a fourth step forgets the oldest serial.
  EXPECT_TRUE(h.Update(with({v4(2, 2), v4(3, 3), v4(4, 4)})));
  EXPECT_EQ(h.Serial(), 2u);
  EXPECT_EQ(h.Deltas().size(), 3u);
  EXPECT_EQ(h.From(0xfffffffeu), nullptr);  // too old
  EXPECT_NE(h.From(0xffffffffu), nullptr);
  EXPECT_EQ(h.From(3), nullptr);  // ahead of the cache
  EXPECT_EQ(h.From(12345), nullptr);
}

TEST(HistoryTest, DeltasLargerThanTheSetAreDropped) {
  History h(10, 8);
  std::vector<Triple> big;
  for (uint8_t i = 0; i < 10; ++i) big.push_back(v4(i, 1));
  h.Update(big);
  h.Update({v4(200, 1)});  // ten withdrawals and one announcement for a set of one
  EXPECT_EQ(h.Serial(), 11u);
  EXPECT_EQ(h.From(10), nullptr);
  h.Update({v4(200, 1), v4(201, 1)});
  EXPECT_NE(h.From(11), nullptr);
  EXPECT_EQ(h.From(10), nullptr);
  h.Update({});  // nothing left: every difference outgrows the empty set
  EXPECT_TRUE(h.Deltas().empty());
  EXPECT_NE(h.From(13), nullptr);
}

}  // namespace
}  // namespace morvane::rtr
