// The look-up engine on the lookup fixture: each kind of look-up as a table of cases.
#include "lookup/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lookup_fixture.hpp"

namespace morvane {
namespace {

// Built on the first call and then shared by the tests that use the fixture. They can run in any
// order because they get the engine as const and just read it.
std::shared_ptr<const LookupEngine> engine() {
  static auto e = test::LookupFixtureEngine();
  return e;
}

IPNet net(const std::string& text) {
  if (text.find('/') == std::string::npos) {
    auto ip = ParseIP(text);
    EXPECT_TRUE(ip) << text;
    return {*ip, static_cast<uint8_t>(ip->Width())};
  }
  auto c = ParseCIDR(text);
  EXPECT_TRUE(c) << text;
  return c->Net;
}

// Keeps the order of the hits, so comparing with a list of names checks the order as well. Object
// names have an underscore where a prefix has a slash.
std::vector<std::string> names(const std::vector<PrefixHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.emplace_back(h.object->Name);
  return out;
}

using Names = std::vector<std::string>;

TEST(LookupEngineTest, ByKeyIgnoresCaseAndTakesAnOptionalType) {
  struct Case {
    std::string key, type;
    Names paths;
  } cases[] = {
      {"AS4242420001", "", {"aut-num/AS4242420001"}},
      {"as4242420001", "", {"aut-num/AS4242420001"}},
      {"alpha-mnt", "", {"mntner/ALPHA-MNT"}},
      {"Alice-Kyvo", "person", {"person/ALICE-KYVO"}},
      {"ALICE-KYVO", "mntner", {}},
      {"172.20.1.0_24", "", {"inetnum/172.20.1.0_24", "route/172.20.1.0_24"}},
      {"172.20.1.0_24", "route", {"route/172.20.1.0_24"}},
      {"NO-SUCH-KYVO", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    Names got;
    for (const RegObject* o : engine()->ByKey(c.key, c.type)) got.emplace_back(o->Ref);
    EXPECT_EQ(got, c.paths) << c.key << " " << c.type;
  }
}

TEST(LookupEngineTest, AddressScopesOnBothFamiliesAndEdgeLengths) {
  using S = AddressScope;
  struct Case {
    std::string query;
    S scope;
    std::string type;
    Names objects;
  } cases[] = {
      // Most specific covering object of a plain address, and of a prefix.
      {"172.20.1.5", S::MostSpecific, "inetnum", {"172.20.1.5_32"}},
      {"172.20.1.6", S::MostSpecific, "inetnum", {"172.20.1.0_24"}},
      {"172.20.1.200", S::MostSpecific, "inetnum", {"172.20.1.128_25"}},
      {"172.20.3.1", S::MostSpecific, "inetnum", {"172.20.0.0_16"}},
      {"192.0.2.1", S::MostSpecific, "inetnum", {"0.0.0.0_0"}},
      {"192.0.2.1", S::MostSpecific, "route", {}},
      {"172.20.1.0/24", S::MostSpecific, "inetnum", {"172.20.1.0_24"}},
      {"172.20.1.7", S::MostSpecific, "route", {"172.20.1.0_24"}},
      // Exact, one level and all less specific.
      {"172.20.1.0/24", S::Exact, "inetnum", {"172.20.1.0_24"}},
      {"172.20.1.0/23", S::Exact, "inetnum", {}},
      {"172.20.1.0/24", S::OneLess, "inetnum", {"172.20.0.0_16"}},
      {"172.20.1.0/24", S::AllLess, "inetnum", {"172.20.1.0_24", "172.20.0.0_16", "0.0.0.0_0"}},
      {"0.0.0.0/0", S::OneLess, "inetnum", {}},
      {"0.0.0.0/0", S::Exact, "inetnum", {"0.0.0.0_0"}},
      // One level and all more specific, in address order.
      {"172.20.0.0/16", S::OneMore, "inetnum", {"172.20.1.0_24", "172.20.2.0_24"}},
      {"172.20.0.0/16",
       S::AllMore,
       "inetnum",
       {"172.20.1.0_24", "172.20.1.5_32", "172.20.1.128_25", "172.20.2.0_24"}},
      {"0.0.0.0/0", S::OneMore, "inetnum", {"172.20.0.0_16"}},
      {"172.20.1.5/32", S::AllMore, "inetnum", {}},
      {"172.20.1.5/32", S::Exact, "route", {"172.20.1.5_32"}},
      // IPv6, with ::/0 and a /128.
      {"fd00:1::1", S::MostSpecific, "inet6num", {"fd00:1::1_128"}},
      {"fd00:1::2", S::MostSpecific, "inet6num", {"fd00:1::_48"}},
      {"2001:db8::1", S::MostSpecific, "inet6num", {"::_0"}},
      {"fd00:1::1/128",
       S::AllLess,
       "inet6num",
       {"fd00:1::1_128", "fd00:1::_48", "fd00::_8", "::_0"}},
      {"::/0", S::OneMore, "inet6num", {"fd00::_8"}},
      {"::/0", S::AllMore, "inet6num", {"fd00::_8", "fd00:1::_48", "fd00:1::1_128"}},
      {"fd00:1::1", S::MostSpecific, "route6", {"fd00:1::1_128"}},
      {"fd00:1::/48", S::OneMore, "route6", {"fd00:1::1_128"}},
      // A family never answers for the other one.
      {"172.20.1.5", S::MostSpecific, "inet6num", {}},
      {"::ffff:172.20.1.5", S::MostSpecific, "inetnum", {"172.20.1.5_32"}},
  };
  // The lists are compared in order: less specific hits go from the longest prefix to the
  // shortest, more specific ones by address, with a covering prefix before those inside it.
  for (const auto& c : cases)
    EXPECT_EQ(names(engine()->ByPrefix(net(c.query), c.scope, c.type)), c.objects)
        << c.query << " " << static_cast<int>(c.scope) << " " << c.type;
}

TEST(LookupEngineTest, InverseLookUps) {
  struct Case {
    std::string attribute, value;
    Names paths;
  } cases[] = {
      {"mnt-by",
       "alpha-mnt",
       {"aut-num/AS4242420001", "inet6num/fd00:1::1_128", "inet6num/fd00:1::_48",
        "inetnum/172.20.1.0_24", "inetnum/172.20.1.128_25", "inetnum/172.20.1.5_32",
        "mntner/ALPHA-MNT", "route/172.20.1.0_24", "route/172.20.1.5_32", "route6/fd00:1::1_128",
        "route6/fd00:1::_48"}},
      {"admin-c",
       "ALICE-KYVO",
       {"aut-num/AS4242420001", "aut-num/AS4242420002", "inetnum/172.20.1.0_24", "mntner/ALPHA-MNT",
        "mntner/KYVO-MNT"}},
      {"origin", "AS4242420003", {"route/10.1.0.0_16", "route/172.20.1.0_24"}},
      {"member-of", "as-alpha", {"aut-num/AS4242420001"}},
      // A value listing several names is found under each.
      {"members", "AS-MISSING", {"as-set/AS-GAMMA"}},
      {"members", "as4242420004", {"as-set/AS-GAMMA"}},
      {"members", "AS-BETA", {"as-set/AS-ALPHA", "as-set/AS-GAMMA"}},
      {"mnt-by", "NOBODY-MNT", {}},
  };
  for (const auto& c : cases) {
    // Tells an indexed attribute without a match, such as mnt-by with NOBODY-MNT, from one that
    // has no index at all, such as descr below.
    ASSERT_TRUE(engine()->InverseIndexed(c.attribute));
    Names got;
    for (const auto& e : engine()->Inverse(c.attribute, c.value)) got.emplace_back(e.object->Ref);
    EXPECT_EQ(got, c.paths) << c.attribute << " " << c.value;
  }
  EXPECT_FALSE(engine()->InverseIndexed("descr"));
}

// The family picks one half of an origin's routes: AS4242420001 has two IPv4 prefixes and one IPv6
// prefix, and neither answer mixes them. An origin without routes gives an empty list.
TEST(LookupEngineTest, RoutesByOriginPerFamily) {
  struct Case {
    uint32_t asn;
    uint8_t family;
    Names prefixes;
  } cases[] = {
      {4242420001, 4, {"172.20.0.0/16", "172.20.1.5/32"}},
      {4242420003, 4, {"10.1.0.0/16", "172.20.1.0/24"}},
      {4242420001, 6, {"fd00:1::/48"}},
      {4242420002, 6, {"fd00:1::1/128"}},
      {4242420004, 4, {}},
  };
  for (const auto& c : cases) {
    Names got;
    for (const auto& h : engine()->RoutesByOrigin(c.asn, c.family))
      got.push_back(FormatIP(h.net.Addr) + "/" + std::to_string(h.net.Bits));
    EXPECT_EQ(got, c.prefixes) << c.asn;
  }
}

// Without recursion the members stay as written and in their order, lower case included, with
// those that join through member-of at the end. With recursion only the leaves remain, sorted, in
// upper case and once each, while the sets passed through are listed in the order reached, the
// starting one first. AS-ALPHA and AS-BETA contain each other, so the expansion must remember the
// sets it has seen. A set that does not exist goes to the missing names instead of the members.
TEST(LookupEngineTest, SetExpansionWithLoopsMissingSetsAndMembersByReference) {
  struct Case {
    std::string set;
    bool recursive;
    Names members, sets, missing;
  } cases[] = {
      // AS4242420001 names AS-ALPHA in member-of and is maintained by a maintainer that
      // AS-ALPHA admits; AS4242420002 names AS-BETA, which admits nobody.
      {"AS-ALPHA", false, {"AS4242420002", "AS-BETA", "AS4242420001"}, {}, {}},
      {"as-alpha",
       true,
       {"AS4242420001", "AS4242420002", "AS4242420003"},
       {"AS-ALPHA", "AS-BETA"},
       {}},
      {"AS-BETA",
       true,
       {"AS4242420001", "AS4242420002", "AS4242420003"},
       {"AS-BETA", "AS-ALPHA"},
       {}},
      {"AS-GAMMA", false, {"AS4242420004", "AS-MISSING", "as4242420003", "AS-BETA"}, {}, {}},
      {"AS-GAMMA",
       true,
       {"AS4242420001", "AS4242420002", "AS4242420003", "AS4242420004"},
       {"AS-GAMMA", "AS-BETA", "AS-ALPHA"},
       {"AS-MISSING"}},
      {"AS-EMPTY", true, {}, {"AS-EMPTY"}, {}},
      {"RS-ALPHA",
       true,
       {"10.1.0.0/16", "172.20.1.0/24", "fd00:1::/48"},
       {"RS-ALPHA", "RS-BETA"},
       {}},
  };
  for (const auto& c : cases) {
    const RegObject* set = engine()->FindSet(c.set);
    // Has to stop the test on null, because the set is dereferenced in the next step.
    ASSERT_TRUE(set) << c.set;
    SetExpansion x = engine()->Expand(*set, c.recursive);
    EXPECT_EQ(x.members, c.members) << c.set;
    Names sets;
    for (const RegObject* s : x.sets) sets.emplace_back(s->Name);
    EXPECT_EQ(sets, c.sets) << c.set;
    EXPECT_EQ(Names(x.missing.begin(), x.missing.end()), c.missing) << c.set;
    EXPECT_FALSE(x.depthExceeded) << c.set;
  }
  // The object exists, but as an aut-num, and FindSet answers for sets only.
  EXPECT_EQ(engine()->FindSet("AS4242420001"), nullptr);
}

// A chain of nested sets deeper than the limit, and thousands of sets that all lead back to
// one hub: each set is expanded once, and the depth limit is reported rather than exceeded.
TEST(LookupEngineTest, DeepAndWideSetsAreBounded) {
  test::TempDir dir;
  std::string data = test::SchemaOnlyRegistry(dir);
  const int chain = 100, wide = 3000;
  for (int i = 0; i < chain; ++i) {
    // AS-D0 names AS-D1 and so on up to AS-D99, which names the one AS number of the chain. That
    // number is thus reached only by an expansion that gets to the very end.
    std::string next = i + 1 < chain ? "AS-D" + std::to_string(i + 1) : "AS4242420001";
    dir.Write("data/as-set/AS-D" + std::to_string(i),
              test::ObjectText({{"as-set", "AS-D" + std::to_string(i)},
                                {"members", next},
                                {"mnt-by", "KYVO-MNT"},
                                {"source", "KYVO"}}));
  }
  std::string hub;
  // Each AS-L set leads back to AS-HUB and adds one AS number of its own, and the hub lists all
  // 3000 in a single value. Without a record of visited sets the expansion would go round between
  // hub and leaves. The unsigned base is needed because 4200000000 does not fit a signed 32-bit
  // integer.
  for (int i = 0; i < wide; ++i) {
    std::string name = "AS-L" + std::to_string(i);
    hub += (i ? ", " : "") + name;
    dir.Write("data/as-set/" + name,
              test::ObjectText({{"as-set", name},
                                {"members", "AS-HUB"},
                                {"members", "AS" + std::to_string(4200000000u + i)},
                                {"mnt-by", "KYVO-MNT"},
                                {"source", "KYVO"}}));
  }
  dir.Write(
      "data/as-set/AS-HUB",
      test::ObjectText(
          {{"as-set", "AS-HUB"}, {"members", hub}, {"mnt-by", "KYVO-MNT"}, {"source", "KYVO"}}));
  auto e = LookupEngine::Build(test::LoadDataDir(data), std::vector<Vrp>{});

  SetExpansion deep = e->Expand(*e->FindSet("AS-D0"), true);
  EXPECT_TRUE(deep.depthExceeded);
  // The chain's only AS number lies beyond the limit, so a cut expansion has no member to give.
  EXPECT_TRUE(deep.members.empty());
  EXPECT_EQ(deep.sets.size(), kSetDepthLimit + 1);  // the last one reached, not expanded
  // From AS-D50 to AS-D99 there are 50 sets, few enough to reach the AS number at the end.
  SetExpansion within = e->Expand(*e->FindSet("AS-D50"), true);
  EXPECT_FALSE(within.depthExceeded);
  EXPECT_EQ(within.members, Names{"AS4242420001"});

  // The starting point must not matter: from a leaf the hub is one step away and the other leaves
  // two. Both runs pass 3001 sets, the 3000 leaves and the hub.
  for (std::string start : {"AS-HUB", "AS-L1234"}) {
    SetExpansion x = e->Expand(*e->FindSet(start), true);
    EXPECT_FALSE(x.depthExceeded);
    EXPECT_EQ(x.sets.size(), static_cast<size_t>(wide + 1)) << start;
    // Stops the test on a wrong count, since front() and back() need a list that is not empty.
    ASSERT_EQ(x.members.size(), static_cast<size_t>(wide)) << start;
    EXPECT_EQ(x.members.front(), "AS4200000000");
    // All the numbers have ten digits, so sorting them as text or as numbers gives the same order,
    // from AS4200000000 to AS4200002999.
    EXPECT_EQ(x.members.back(), "AS" + std::to_string(4200000000u + wide - 1));
  }
}

// Each source value is listed once, in sorted order, however many objects carry it.
TEST(LookupEngineTest, SourcesAreTheObjectsSourceValues) {
  EXPECT_EQ(engine()->Sources(), (std::vector<std::string>{"KYVO", "OTHERNET"}));
}

}  // namespace
}  // namespace morvane
