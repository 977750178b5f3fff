// Route origin validation against a table of ROA entries, case by case as RFC 6811 defines it.
#include "lookup/roa_validity.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

IPNet net(const char* text) {
  auto c = ParseCIDR(text);
  EXPECT_TRUE(c) << text;
  return c->Net;
}

TEST(RoaValidityTest, Rfc6811Cases) {
  VrpTable t;
  t.Build({
      {net("172.20.0.0/16"), 24, 4242420001},
      {net("172.20.1.0/24"), 24, 4242420002},
      {net("10.0.0.0/8"), 8, 4242420003},
      {net("192.0.2.0/24"), 24, 0},  // AS 0: the space must not be routed
      {net("fd00:1::/48"), 64, 4242420001},
      {net("::/0"), 128, 4242420009},
      {net("172.31.0.0/16"), 8, 4242420001},  // maximum below its own length: left out
  });
  EXPECT_EQ(t.Size(), 6u);
  struct Case {
    const char* prefix;
    uint32_t origin;
    RoaState state;
    RoaReason reason;
    size_t covering;
  } cases[] = {
      {"172.20.0.0/16", 4242420001, RoaState::Valid, RoaReason::None, 1},
      {"172.20.5.0/24", 4242420001, RoaState::Valid, RoaReason::None, 1},
      {"172.20.5.0/25", 4242420001, RoaState::Invalid, RoaReason::Length, 1},
      {"172.20.5.0/24", 4242420002, RoaState::Invalid, RoaReason::Origin, 1},
      // Either of two covering entries may make it valid.
      {"172.20.1.0/24", 4242420001, RoaState::Valid, RoaReason::None, 2},
      {"172.20.1.0/24", 4242420002, RoaState::Valid, RoaReason::None, 2},
      {"172.20.1.0/24", 4242420003, RoaState::Invalid, RoaReason::Origin, 2},
      // A less specific route than every entry is not covered.
      {"172.0.0.0/8", 4242420001, RoaState::NotFound, RoaReason::None, 0},
      {"172.21.0.0/16", 4242420001, RoaState::NotFound, RoaReason::None, 0},
      {"172.31.0.0/16", 4242420001, RoaState::NotFound, RoaReason::None, 0},
      {"10.0.0.0/8", 4242420003, RoaState::Valid, RoaReason::None, 1},
      {"10.1.0.0/16", 4242420003, RoaState::Invalid, RoaReason::Length, 1},
      {"192.0.2.0/24", 0, RoaState::Invalid, RoaReason::Origin, 1},
      {"192.0.2.0/24", 4242420001, RoaState::Invalid, RoaReason::Origin, 1},
      {"0.0.0.0/0", 4242420001, RoaState::NotFound, RoaReason::None, 0},
      {"fd00:1::/64", 4242420001, RoaState::Valid, RoaReason::None, 2},
      {"fd00:1::1/128", 4242420001, RoaState::Invalid, RoaReason::Length, 2},
      {"fd00:1::1/128", 4242420009, RoaState::Valid, RoaReason::None, 2},
      {"2001:db8::/32", 4242420009, RoaState::Valid, RoaReason::None, 1},
      {"::/0", 4242420001, RoaState::Invalid, RoaReason::Origin, 1},
  };
  for (const auto& c : cases) {
    RoaValidity v = t.Validate(net(c.prefix), c.origin);
    EXPECT_EQ(v.state, c.state) << c.prefix << " AS" << c.origin;
    EXPECT_EQ(v.reason, c.reason) << c.prefix << " AS" << c.origin;
    EXPECT_EQ(v.covering.size(), c.covering) << c.prefix << " AS" << c.origin;
  }
  // Most specific covering entry first.
  auto v = t.Validate(net("172.20.1.0/24"), 1);
  ASSERT_EQ(v.covering.size(), 2u);
  EXPECT_EQ(v.covering[0].net.Bits, 24);
}

}  // namespace
}  // namespace morvane
