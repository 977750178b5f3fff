// The look-up engine's ROA entries come from the published set as compilation judged them.
#include "lookup/roa_source.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "roa/roa_fixture.hpp"

namespace morvane {
namespace {

// Route origin validation uses exactly the entries that the BIRD tables carry, with the number
// the tables give the router, and /api/roa/excluded lists exactly the others.
TEST(RoaSourceTest, ValidatesWhatTheBirdTablesCarry) {
  test::ScopedPublication clean;
  test::PublishOriginForms();
  const std::string bird(CurrentROA()->Set->BirdTable(1, 0));
  std::optional<RoaEntries> entries = CurrentRoaEntries();
  ASSERT_TRUE(entries);
  std::set<std::string> excluded;
  for (const auto& e : nlohmann::json::parse(*entries->excludedJSON))
    excluded.insert(e["prefix"].get<std::string>());
  for (const auto& f : test::OriginForms()) {
    bool carried = bird.find("route " + f.prefix + " max 29 as " + f.origin.substr(2) + ";\n") !=
                   std::string::npos;
    EXPECT_EQ(carried, f.asn.has_value()) << f.origin;
    auto vrp = std::find_if(entries->vrps.begin(), entries->vrps.end(), [&](const Vrp& v) {
      return FormatIP(v.net.Addr) + "/" + std::to_string(v.net.Bits) == f.prefix;
    });
    ASSERT_EQ(vrp != entries->vrps.end(), carried) << f.origin;
    EXPECT_EQ(excluded.count(f.prefix), carried ? 0u : 1u) << f.origin;
    if (carried) {
      EXPECT_EQ(vrp->asn, *f.asn) << f.origin;
    }
  }
}

// A later set that shares the IPv4 entries of the one before (no route object changed) names
// them by the same family, and its entries leave them out for a caller that has them.
TEST(RoaSourceTest, EntriesOfASharedFamilyAreLeftOut) {
  test::ScopedPublication clean;
  auto family = [](const char* prefix, const char* asn, int f) {
    auto out = std::make_shared<ROAFamily>();
    out->Entries.push_back(MakePrefixROA(prefix, f == 4 ? 24 : 48, asn, f));
    return out;
  };
  auto v4 = family("172.20.0.0/16", "AS4242420001", 4);
  PublishROA(MakeROAJSON(std::make_shared<ROA>(v4, family("fd00::/16", "AS4242420002", 6))));
  std::optional<RoaEntries> before = CurrentRoaEntries();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->vrps.size(), 2u);
  PublishROA(MakeROAJSON(std::make_shared<ROA>(v4, family("fd00::/16", "AS4242420003", 6))));
  const void* const had[2] = {before->families[0].get(), before->families[1].get()};
  std::optional<RoaEntries> after = CurrentRoaEntries(had);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->fresh[0]);
  EXPECT_TRUE(after->fresh[1]);
  ASSERT_EQ(after->vrps.size(), 1u);
  EXPECT_EQ(after->vrps[0].asn, 4242420003u);
}

}  // namespace
}  // namespace morvane
