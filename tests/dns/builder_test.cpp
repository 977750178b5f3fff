/*
 * Checks the root zone's records by building small registries in memory, running AddRecords or
 * BuildRootZone on them and comparing the records as compact text. Log entries are captured too,
 * since a table row whose object is missing shows only as an error entry and absent records.
 * DNSRootAuthZones supplies many of the expected counts, and one test pins that table. The last
 * test passes an earlier zone in, to see when its records are reused.
 */
#include "dns/builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_writer.hpp"
#include "support/registry_builder.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using test::Attrs;
using test::RegistryBuilder;

constexpr const char* auth = "KYVO Authoritative Zone";

// Records as "Name Type Content" for compact expectations; comments are checked apart.
std::vector<std::string> lines(const DNSZone& z) {
  std::vector<std::string> out;
  for (const auto& r : z.Records) out.push_back(r.Name + " " + r.Type + " " + r.Content);
  return out;
}

// Every row of the authoritative table present, each with one name server.
void addAuthZones(RegistryBuilder& reg) {
  // Each value is a host without an address, so a row yields one NS record and no glue; later
  // tests count on there being as many records as rows.
  for (const auto& [zone, path] : DNSRootAuthZones()) {
    auto [type, name] = RegistrySplitPath(path);
    reg.Add(type, name, {{"nserver", "ns." + zone}});
  }
}

// One nserver value and the records it must give, in order; the label names the case in a failure.
struct NserverCase {
  const char* label;
  const char* value;
  std::vector<std::string> records;
};

// Two words with a single blank between them split into host and address. The other values here
// become the host name whole, with a dot added, so the empty one gives ".". The address is not
// validated: "bogus" still comes out as an A record.
const NserverCase nserverCases[] = {
    {"host alone", "ns1.kyvo", {"10.in-addr.arpa NS ns1.kyvo."}},
    {"host and IPv4",
     "ns1.kyvo 172.20.0.53",
     {"10.in-addr.arpa NS ns1.kyvo.", "ns1.kyvo A 172.20.0.53"}},
    {"host and IPv6",
     "ns1.kyvo fd42:d42::53",
     {"10.in-addr.arpa NS ns1.kyvo.", "ns1.kyvo AAAA fd42:d42::53"}},
    {"two blanks: one host name",
     "ns1.kyvo  172.20.0.53",
     {"10.in-addr.arpa NS ns1.kyvo  172.20.0.53."}},
    {"three words", "ns1.kyvo 172.20.0.53 x", {"10.in-addr.arpa NS ns1.kyvo 172.20.0.53 x."}},
    {"empty", "", {"10.in-addr.arpa NS ."}},
    {"address not checked", "ns1.kyvo bogus", {"10.in-addr.arpa NS ns1.kyvo.", "ns1.kyvo A bogus"}},
};

TEST(DNSAddRecords, NserverForms) {
  for (const auto& c : nserverCases) {
    RegistryBuilder reg;
    reg.Add("inetnum", "10.0.0.0_8", {{"nserver", c.value}});
    DNSZone z;
    AddRecords(z, *reg.Build(), "10.in-addr.arpa", "inetnum/10.0.0.0_8", auth);
    EXPECT_EQ(lines(z), c.records) << c.label;
    for (const auto& r : z.Records) EXPECT_EQ(r.Comment, auth) << c.label;
  }
}

// A ds-rdata attribute stands first in the object, yet the DS records are expected last, in their
// own order. Each address record follows the NS record of the same nserver, admin-c adds nothing,
// and the DS text keeps its inner and trailing blanks.
TEST(DNSAddRecords, GlueFollowsItsNSAndDSComeLast) {
  RegistryBuilder reg;
  reg.Add("domain", "kyvo",
          {{"ds-rdata", "64441 10 2 6dadda00f5986bd2"},
           {"nserver", "a.kyvo 172.20.0.1"},
           {"admin-c", "X"},
           {"nserver", "b.kyvo"},
           {"nserver", "c.kyvo fd42::1"},
           {"ds-rdata", "1 8 2  spaced  "}});
  DNSZone z;
  AddRecords(z, *reg.Build(), "kyvo", "domain/kyvo", "c");
  EXPECT_EQ(lines(z), (std::vector<std::string>{
                          "kyvo NS a.kyvo.", "a.kyvo A 172.20.0.1", "kyvo NS b.kyvo.",
                          "kyvo NS c.kyvo.", "c.kyvo AAAA fd42::1",
                          "kyvo DS 64441 10 2 6dadda00f5986bd2", "kyvo DS 1 8 2  spaced  "}));
}

// Another inetnum is present, so the type exists and only the object is missing. The one error
// entry must carry the zone and the path.
TEST(DNSAddRecords, MissingObjectLogsAndAddsNothing) {
  RegistryBuilder reg;
  reg.Add("inetnum", "10.0.0.0_8", {{"nserver", "a"}});
  test::LogCapture logs;
  DNSZone z;
  AddRecords(z, *reg.Build(), "20.172.in-addr.arpa", "inetnum/172.20.0.0_16", auth);
  EXPECT_TRUE(z.Records.empty());
  auto found = logs.Find("DNS: unable to find object in registry");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Get("level"), "error");
  EXPECT_EQ(found[0].Get("zone"), "20.172.in-addr.arpa");
  EXPECT_EQ(found[0].Get("path"), "inetnum/172.20.0.0_16");
}

TEST(DNSRootAuthZones, TableRows) {
  const auto& t = DNSRootAuthZones();
  EXPECT_EQ(t.size(), 10u);
  EXPECT_EQ(t.at("kyvo"), "domain/kyvo");
  EXPECT_EQ(t.at("recursive-servers.kyvo"), "domain/recursive-servers.kyvo");
  EXPECT_EQ(t.at("delegation-servers.kyvo"), "domain/delegation-servers.kyvo");
  EXPECT_EQ(t.at("d.f.ip6.arpa"), "inet6num/fd00::_8");
  EXPECT_EQ(t.at("31.172.in-addr.arpa"), "inetnum/172.31.0.0_16");
  EXPECT_EQ(t.at("10.in-addr.arpa"), "inetnum/10.0.0.0_8");
}

// zz is added before alpha but expected after it, so the order of adding does not decide. The four
// records past the authoritative ones are alpha's NS and DS, then zz's NS and address.
TEST(BuildRootZone, AuthoritativeThenForwardZones) {
  RegistryBuilder reg;
  reg.SetCommit("deadbeef");
  addAuthZones(reg);
  reg.Add("domain", "zz", {{"nserver", "ns.zz 10.1.1.1"}});
  reg.Add("domain", "alpha", {{"nserver", "ns.alpha"}, {"ds-rdata", "1 2 3 ab"}});
  reg.Add("domain", "sub.kyvo", {{"nserver", "ns.sub.kyvo"}});  // has a dot: never forward
  test::LogCapture logs;
  auto built = BuildRootZone(*reg.Build());
  EXPECT_TRUE(logs.Entries().empty()) << logs.Text();
  const DNSZone& z = built->zone;
  EXPECT_EQ(z.Commit, "deadbeef");

  const size_t nAuth = DNSRootAuthZones().size();
  // Also catches kyvo coming out a second time as a forward zone, which its dotless name would
  // otherwise allow. It must stop the test on failure, as the loops below index by these counts.
  ASSERT_EQ(z.Records.size(), nAuth + 4);
  int kyvo = 0;
  for (size_t i = 0; i < nAuth; ++i) {
    EXPECT_EQ(z.Records[i].Comment, auth);
    EXPECT_EQ(z.Records[i].Type, "NS");
    if (z.Records[i].Name == "kyvo") ++kyvo;
  }
  EXPECT_EQ(kyvo, 1) << "the network's own domain is an authoritative zone only";
  std::vector<std::string> forward;
  for (size_t i = nAuth; i < z.Records.size(); ++i) {
    EXPECT_EQ(z.Records[i].Comment, "Forward Zone");
    forward.push_back(z.Records[i].Name + " " + z.Records[i].Type + " " + z.Records[i].Content);
  }
  EXPECT_EQ(forward, (std::vector<std::string>{"alpha NS ns.alpha.", "alpha DS 1 2 3 ab",
                                               "zz NS ns.zz.", "ns.zz A 10.1.1.1"}));
  // Both answers are rendered from this very zone.
  EXPECT_EQ(*built->json, z.JSONText());
  EXPECT_EQ(*built->bind, z.BindText());
}

// Both address zones name the same host with the same address; the glue is expected once per zone,
// not merged across them.
TEST(BuildRootZone, SameHostInTwoZonesGetsGlueInEach) {
  RegistryBuilder reg;
  reg.Add("inetnum", "10.0.0.0_8", {{"nserver", "ns.kyvo 172.20.0.53"}});
  reg.Add("inetnum", "172.20.0.0_16", {{"nserver", "ns.kyvo 172.20.0.53"}});
  auto built = BuildRootZone(*reg.Build());
  int glue = 0;
  for (const auto& r : built->zone.Records)
    if (r.Name == "ns.kyvo" && r.Type == "A") ++glue;
  EXPECT_EQ(glue, 2);
}

// With one of the ten rows left out, nine records remain: a missing object must neither end the
// build nor drop the other zones.
TEST(BuildRootZone, OneMissingObjectLoggedOnceOthersBuilt) {
  RegistryBuilder reg;
  for (const auto& [zone, path] : DNSRootAuthZones()) {
    if (zone == "d.f.ip6.arpa") continue;
    auto [type, name] = RegistrySplitPath(path);
    reg.Add(type, name, {{"nserver", "ns." + zone}});
  }
  test::LogCapture logs;
  auto built = BuildRootZone(*reg.Build());
  auto found = logs.Find("DNS: unable to find object in registry");
  ASSERT_EQ(found.size(), 1u) << logs.Text();
  EXPECT_EQ(found[0].Get("zone"), "d.f.ip6.arpa");
  EXPECT_EQ(found[0].Get("path"), "inet6num/fd00::_8");
  EXPECT_EQ(built->zone.Records.size(), DNSRootAuthZones().size() - 1);
}

// Without a domain type the three domain rows log an error each and there are no forward zones;
// the five missing inetnum rows make up the eight. Both lists are sorted before comparing, so
// order is not tested here.
TEST(BuildRootZone, WithoutDomainTypeOnlyAddressZones) {
  RegistryBuilder reg;
  reg.Add("inetnum", "10.0.0.0_8", {{"nserver", "ns.ten"}});
  reg.Add("inet6num", "fd00::_8", {{"nserver", "ns.six fd00::53"}});
  test::LogCapture logs;
  auto built = BuildRootZone(*reg.Build());
  std::vector<std::string> missing;
  for (const auto& e : logs.Find("DNS: unable to find object in registry"))
    missing.push_back(e.Get("zone"));
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"20.172.in-addr.arpa", "21.172.in-addr.arpa",
                                               "22.172.in-addr.arpa", "23.172.in-addr.arpa",
                                               "31.172.in-addr.arpa", "delegation-servers.kyvo",
                                               "kyvo", "recursive-servers.kyvo"}));
  auto got = lines(built->zone);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10.in-addr.arpa NS ns.ten.", "d.f.ip6.arpa NS ns.six.",
                                           "ns.six AAAA fd00::53"}));
}

// No records must read as null in the JSON, not as an empty array. rfind with position 0 tests the
// prefix alone and leaves open what follows the comma.
TEST(BuildRootZone, EmptyRegistryGivesNullRecords) {
  const Registry empty;
  test::LogCapture logs;
  auto built = BuildRootZone(empty);
  EXPECT_TRUE(built->zone.Records.empty());
  EXPECT_EQ(built->json->rfind(R"({"Records":null,"Commit":"",)", 0), 0u) << *built->json;
  EXPECT_EQ(logs.Find("DNS: unable to find object in registry").size(), DNSRootAuthZones().size());
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// After an incremental reload, the zone takes the records of the zone before it over when the
// reload changed no object the zone reads (the delta here names only a person, while the
// registry's forward zone changed too, so that taking over shows), and builds them otherwise.
TEST(BuildRootZone, TakesRecordsOverWhenTheReloadChangedNothingItReads) {
  RegistryBuilder b;
  addAuthZones(b);
  b.Add("domain", "hub", {{"nserver", "ns1.hub"}});
  b.Add("person", "ANNA-KYVO", {{"person", "Anna"}});
  std::shared_ptr<const Registry> base = b.Build();
  auto before = BuildRootZone(base, nullptr);
  RegistryBuilder changed;
  changed.Add("domain", "hub", {{"nserver", "ns2.hub"}});
  auto extra = changed.Build();
  // ns1.hub can only come from the earlier zone and ns2.hub only from reading the new registry, so
  // the record tells which way was taken.
  struct Case {
    std::string delta;  // the type of what the delta names
    std::string hub;    // the record of the forward zone then
  } cases[] = {{"person", "hub NS ns1.hub."}, {"domain", "hub NS ns2.hub."}};
  for (const auto& c : cases) {
    // The filter rejects the base's hub, so that the one from extra takes its place.
    auto reg = test::SharedRegistry(
        base, [&](const RegObject& o) { return o.Ref != "domain/hub"; }, extra);
    reg->Commit = "2222";
    auto delta = std::make_shared<RegistryDelta>();
    // Must point to the registry the earlier zone was built from, which is what ties the delta to
    // that zone.
    delta->base = base.get();
    delta->types = {c.delta};
    delta->added.push_back(c.delta == "person" ? base->GetObject("person/ANNA-KYVO")
                                               : extra->GetObject("domain/hub"));
    reg->Delta = delta;
    auto zone = BuildRootZone(reg, before.get());
    auto got = lines(zone->zone);
    EXPECT_NE(std::find(got.begin(), got.end(), c.hub), got.end()) << c.delta;
    // The commit and the bind text must be those of the new registry even when the records are
    // taken over.
    EXPECT_EQ(zone->zone.Commit, "2222");
    EXPECT_NE(zone->bind->find("Commit Reference: 2222"), std::string::npos);
    // From a zone of another registry, the records are built.
    auto other = BuildRootZone(reg, BuildRootZone(extra, nullptr).get());
    // extra is not the delta's base, so its zone must not be reused even in the person row; a
    // build without an earlier zone gives the expected records.
    EXPECT_EQ(lines(other->zone), lines(BuildRootZone(*reg)->zone));
  }
}

}  // namespace
}  // namespace morvane
