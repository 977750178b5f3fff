// The RTR cache's triples come from the published set as compilation parsed and judged it.
#include "rtr/source.hpp"

#include <gtest/gtest.h>

#include "roa/roa_fixture.hpp"

namespace morvane::rtr {
namespace {

// A router gets exactly the entries that the BIRD tables carry, with the tables' numbers.
TEST(SourceTest, TriplesAreWhatTheBirdTablesCarry) {
  test::ScopedPublication clean;
  EXPECT_FALSE(RouterTriples());
  test::PublishOriginForms();
  std::optional<std::vector<Triple>> triples = RouterTriples();
  ASSERT_TRUE(triples);
  std::vector<Triple> want;
  for (const auto& f : test::OriginForms()) {
    if (!f.asn) continue;
    Triple t;
    auto c = ParseCIDR(f.prefix);
    t.Addr = c->Net.Addr.Bytes;
    t.Length = c->SyntaxBits;
    t.MaxLength = 29;
    t.ASN = *f.asn;
    want.push_back(t);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*triples, want);
}

}  // namespace
}  // namespace morvane::rtr
