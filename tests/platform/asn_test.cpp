#include "platform/asn.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(AsnTest, Forms) {
  struct Case {
    const char* text;
    std::optional<uint32_t> optional, required;  // as ParseAsn reads it with each prefix rule
  } cases[] = {
      {"AS4242420001", 4242420001u, 4242420001u},
      {"as0", 0u, 0u},
      {"aS064512", 64512u, 64512u},
      {"4294967295", 4294967295u, std::nullopt},
      {"AS4294967295", 4294967295u, 4294967295u},
      {"", std::nullopt, std::nullopt},
      {"AS", std::nullopt, std::nullopt},
      {"AS-SET", std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"AS9999999999", std::nullopt, std::nullopt},   // ten digits, more than 32 bits
      {"AS00000000001", std::nullopt, std::nullopt},  // more than ten digits
      {"AS1x", std::nullopt, std::nullopt},
      {"AS+1", std::nullopt, std::nullopt},
      {"AS-1", std::nullopt, std::nullopt},
      {" AS1", std::nullopt, std::nullopt},
      {"AS1 ", std::nullopt, std::nullopt},
      {"XX1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAsn(c.text), c.optional) << c.text;
    EXPECT_EQ(ParseAsn(c.text, AsPrefix::Required), c.required) << c.text;
  }
}

// The digits of an origin once its first two characters are taken off: any number of them
// with leading zeros, as long as the value fits in 32 bits.
TEST(AsnTest, Digits) {
  EXPECT_EQ(ParseAsDigits("0000000000064512"), 64512u);
  EXPECT_EQ(ParseAsDigits("4294967295"), 4294967295u);
  for (const char* bad : {"", "4294967296", "-1", "+1", "1 ", " 1", "1;", "0x10"})
    EXPECT_FALSE(ParseAsDigits(bad)) << bad;
}

}  // namespace
}  // namespace morvane
