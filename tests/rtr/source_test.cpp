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

// A set of an incremental reload that changed no route object has the entries of the one before
// it: the history is not given them again, so the serial stays, as for a full load of the same
// entries. One whose routes changed gives its triples.
TEST(SourceTest, TheSameEntriesAreNotTakenAgain) {
  test::ScopedPublication clean;
  test::ScopedLevel quiet(log::Level::Fatal);
  test::FilterDir dir("10 permit 172.20.0.0/14 16 29\n", "5 permit fd00::/8 44 64\n");
  test::RegistryBuilder b;
  b.Add("route", "172.20.1.0_24", {{"route", "172.20.1.0/24"}, {"origin", "AS64512"}});
  b.Add("person", "ANNA-KYVO", {{"person", "Anna"}});
  std::shared_ptr<const Registry> base = b.Build();
  DeriveROA(base, dir.path());
  TriplesSource since;
  ASSERT_TRUE(RouterTriples(&since));
  EXPECT_FALSE(RouterTriples(&since));
  struct Case {
    std::string path;  // of the object the next commit changes
    test::Attrs attrs;
    bool triples;
  } cases[] = {{"person/ANNA-KYVO", {{"person", "Anna Other"}}, false},
               {"route/172.20.1.0_24", {{"route", "172.20.1.0/24"}, {"origin", "AS64999"}}, true}};
  for (const auto& c : cases) {
    test::RegistryBuilder changed;
    auto [type, name] = RegistrySplitPath(c.path);
    changed.Add(type, name, c.attrs);
    auto extra = changed.Build();
    auto reg = test::SharedRegistry(
        base, [&](const RegObject& o) { return o.Ref != c.path; }, extra);
    reg->Delta = std::make_shared<RegistryDelta>(test::DeltaBetween(*base, *reg));
    DeriveROA(reg, dir.path());
    EXPECT_EQ(RouterTriples(&since).has_value(), c.triples) << c.path;
    base = reg;
  }
}

}  // namespace
}  // namespace morvane::rtr
