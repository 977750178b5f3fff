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

}  // namespace
}  // namespace morvane
