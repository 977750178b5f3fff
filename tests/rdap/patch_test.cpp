// An RDAP index patched by the objects a reload removed and added answers as the index built
// for the new registry does: every domain, name server, entity, network and AS number, the
// searches and the bootstrap files, byte for byte. The registries share their objects, as an
// incremental reload's do.
#include <gtest/gtest.h>

#include <set>

#include "dns/builder.hpp"
#include "lookup/engine.hpp"
#include "platform/asn.hpp"
#include "platform/text.hpp"
#include "rdap/index.hpp"
#include "rdap/render.hpp"
#include "support/registry_builder.hpp"

namespace morvane {
namespace {

using Keep = std::function<bool(const RegObject&)>;

bool isEntity(std::string_view type) {
  return type == "person" || type == "role" || type == "organisation" || type == "mntner";
}

std::string lower(std::string_view s) {
  std::string out;
  LowerAscii(s, out);
  return out;
}

// What can be asked of an index of either registry.
struct Questions {
  std::set<std::string> domains, nameservers, handles;
  std::set<const RegObject*> networks, autnums;

  void Add(const Registry& reg) {
    for (const auto& [zone, path] : DNSRootAuthZones()) domains.insert(zone);
    for (const auto& [type, t] : reg.Types) {
      for (const auto& [name, o] : t->Objects) {
        if (type == "domain") domains.insert(lower(name));
        if (isEntity(type)) handles.insert(std::string(name));
        if (type == "inetnum" || type == "inet6num") networks.insert(o);
        if (type == "aut-num") autnums.insert(o);
        for (const RegAttribute* a : o->GetKey("nserver")) {
          std::string_view v = a->RawValue();
          nameservers.insert(lower(v.substr(0, v.find(' '))));
        }
      }
    }
  }
};

template <typename T, typename W>
void found(std::string& out, const char* what, const RdapFound<T>& f, W&& write) {
  out += std::string("\n") + what + (f.truncated ? " truncated:" : ":");
  json::Writer j(out);
  for (const T* item : f.items) write(j, *item);
}

// Every answer the index gives to the questions, as one text.
std::string answers(const RdapIndex& ix, const Questions& q) {
  RdapContext c{ix, "http://rdap.test", "http://rdap.test/rdap/x", nullptr};
  std::string out;
  json::Writer j(out);
  for (const auto& name : q.domains) {
    out += "\ndomain " + name + ": ";
    if (const RdapDomain* d = ix.FindDomain(name)) RdapDomainObject(j, c, *d, true);
  }
  for (const auto& name : q.nameservers) {
    out += "\nnameserver " + name + ": ";
    if (const RdapNameServer* ns = ix.FindNameServer(name)) RdapNameServerObject(j, c, *ns, true);
  }
  for (const auto& h : q.handles) {
    out += "\nentity " + h + ": ";
    if (const RdapEntity* e = ix.FindEntity(h)) RdapEntityObject(j, c, *e, true);
  }
  for (const RegObject* o : q.networks) {
    auto net = LookupEngine::PrefixOf(*o);
    if (!net) continue;
    auto most = ix.Engine().ByPrefix(*net, AddressScope::Exact, o->Type());
    out += "\nnetwork " + std::string(o->Ref) + ": ";
    if (most.empty()) continue;
    auto parents = ix.Engine().ByPrefix(*net, AddressScope::OneLess, o->Type());
    RdapIpNetwork(j, c, *most.front().object, *net, parents.empty() ? nullptr : parents[0].object,
                  true);
  }
  for (const RegObject* o : q.autnums) {
    auto n = ParseAsn(o->Name);
    out += "\nautnum " + std::string(o->Ref) + ": ";
    if (const RegObject* block = n ? ix.FindAsBlock(*n) : nullptr) out += block->Ref;
  }
  auto domain = [&](json::Writer& w, const RdapDomain& d) { RdapDomainObject(w, c, d, false); };
  auto ns = [&](json::Writer& w, const RdapNameServer& n) { RdapNameServerObject(w, c, n, false); };
  auto entity = [&](json::Writer& w, const RdapEntity& e) { RdapEntityObject(w, c, e, false); };
  for (const char* p : {"*", "k*", "*.arpa", "*o", "f*.kyvo"}) {
    auto pattern = *RdapPattern::Parse(p);
    found(out, p, ix.SearchDomains(pattern), domain);
    found(out, p, ix.SearchNameServers(pattern), ns);
    out += " " + std::to_string(ix.DomainCandidates(pattern)) + " " +
           std::to_string(ix.NameServerCandidates(pattern));
  }
  for (const char* p : {"*", "*-mnt", "f*", "p1*", "someone*", "*kyvo", "x1*", "twin 1*", "y*"}) {
    auto pattern = *RdapPattern::Parse(p);
    found(out, p, ix.SearchEntities(pattern, false), entity);
    found(out, p, ix.SearchEntities(pattern, true), entity);
    out += " " + std::to_string(ix.EntityCandidates(pattern, false)) + " " +
           std::to_string(ix.EntityCandidates(pattern, true));
  }
  for (const auto* list :
       {&ix.BootstrapV4(), &ix.BootstrapV6(), &ix.BootstrapAsn(), &ix.BootstrapDns()}) {
    out += "\nbootstrap:";
    for (const auto& e : *list) out += " " + e;
  }
  return out;
}

std::shared_ptr<const RdapIndex> build(std::shared_ptr<const Registry> reg) {
  return RdapIndex::Build(LookupEngine::Build(reg, std::nullopt));
}

// Patches the index of `from` into one of `to` and compares its answers with those of the
// index built for `to`; returns the patched index.
std::shared_ptr<const RdapIndex> expectPatchedAsBuilt(const RdapIndex& base,
                                                      std::shared_ptr<const Registry> to,
                                                      const Questions& q) {
  const RegistryDelta delta = test::DeltaBetween(base.Reg(), *to);
  auto engine = LookupEngine::Build(to, std::nullopt);
  auto patched = RdapIndex::Patch(base, to, delta, [&] { return engine; });
  EXPECT_TRUE(patched->Patched());
  EXPECT_EQ(answers(*patched, q), answers(*build(to), q));
  return patched;
}

struct LeftOut {
  const char* name;
  Keep out;  // the objects one registry lacks
};

bool path(const RegObject& o, std::initializer_list<std::string_view> paths) {
  return std::find(paths.begin(), paths.end(), o.Ref) != paths.end();
}

const LeftOut kLeftOut[] = {
    {"every other object",
     [](const RegObject& o) { return std::hash<std::string_view>()(o.Ref) % 2 == 0; }},
    {"the domains", [](const RegObject& o) { return o.Type() == "domain"; }},
    {"the entities", [](const RegObject& o) { return isEntity(o.Type()); }},
    {"a delegation and its name servers' only other one",
     [](const RegObject& o) {
       return path(o, {"domain/fennlab.kyvo", "domain/kyvo"});
     }},
    {"the top address blocks",
     [](const RegObject& o) {
       return path(o, {"inetnum/172.20.0.0_14", "inet6num/fd00::_8"});
     }},
    {"a reverse zone's block and its parent",
     [](const RegObject& o) {
       return path(o, {"inetnum/172.20.0.0_16", "inetnum/172.20.0.0_14"});
     }},
    {"the as-block", [](const RegObject& o) { return o.Type() == "as-block"; }},
    {"a person and a maintainer",
     [](const RegObject& o) {
       return path(o, {"person/PASKARI-KYVO", "mntner/KYVO-MNT"});
     }},
};

class RdapPatch : public ::testing::TestWithParam<LeftOut> {};

// Built without some objects and patched by adding them, the index answers as the index of
// the whole registry; built whole and patched by removing them, as the one built without.
TEST_P(RdapPatch, AddingAndRemovingAnswerAsBuilt) {
  auto whole = test::FixtureRegistry("rdap");
  const Keep out = GetParam().out;
  auto part = test::SharedRegistry(whole, [&](const RegObject& o) { return !out(o); });
  Questions q;
  q.Add(*whole);
  expectPatchedAsBuilt(*build(part), whole, q);
  auto removed = expectPatchedAsBuilt(*build(whole), part, q);
  // And back again, from the patched index.
  expectPatchedAsBuilt(*removed, whole, q);
}

INSTANTIATE_TEST_SUITE_P(Objects, RdapPatch, ::testing::ValuesIn(kLeftOut), [](const auto& info) {
  std::string n;
  for (char c : std::string(info.param.name))
    n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

// Objects whose files changed: the old ones removed, the new ones added in their place.
TEST(RdapPatchChange, ChangedObjectsAnswerAsBuilt) {
  auto whole = test::FixtureRegistry("rdap");
  test::RegistryBuilder b;
  b.Add("domain", "fennlab.kyvo",
        {{"domain", "fennlab.kyvo"},
         {"nserver", "ns1.fennlab.kyvo 172.20.1.54"},
         {"nserver", "b.delegation-servers.kyvo"},
         {"ds-rdata", "1 13 2 abcd"},
         {"admin-c", "VARROW-KYVO"}});
  b.Add("person", "PASKARI-KYVO", {{"person", "Fennlab Juno"}, {"nic-hdl", "PASKARI-KYVO"}});
  b.Add("person", "NEWCOMER-KYVO", {{"person", "Juno Paskari"}, {"nic-hdl", "NEWCOMER-KYVO"}});
  b.Add("inetnum", "172.20.0.0_16",
        {{"inetnum", "172.20.0.0 - 172.20.255.255"},
         {"cidr", "172.20.0.0/16"},
         {"nserver", "ns9.kyvo"}});
  b.Add("inetnum", "10.0.0.0_8",
        {{"inetnum", "10.0.0.0 - 10.255.255.255"}, {"cidr", "10.0.0.0/8"}});
  b.Add("as-block", "AS4242420000_AS4242423999", {{"as-block", "AS4242420000 - AS4242420999"}});
  auto extra = b.Build();
  auto changed = test::SharedRegistry(
      whole, [&](const RegObject& o) { return !extra->GetObject(o.Ref); }, extra);
  Questions q;
  q.Add(*whole);
  q.Add(*changed);
  auto patched = expectPatchedAsBuilt(*build(whole), changed, q);
  expectPatchedAsBuilt(*patched, whole, q);
}

// A registry of some thousands of objects, so that keys span many chunks: persons whose names
// and handles repeat without regard to case, domains sharing name servers, nested blocks.
std::shared_ptr<const Registry> generated(int seed) {
  test::RegistryBuilder b;
  for (int i = 0; i < 3000; ++i) {
    const std::string h = (i % 7 == 0 ? "p" : "P") + std::to_string(i % 2900) + "-KYVO";
    b.Add(i % 5 == 0 ? "role" : "person", h + (i >= 2900 ? "-" + std::to_string(seed) : ""),
          {{i % 5 == 0 ? "role" : "person", "Someone " + std::to_string(i % 400)}});
  }
  // Handles equal but for case, in one type and in two.
  for (int i = 0; i < 50; ++i) {
    b.Add("person", "X" + std::to_string(i) + "-KYVO", {{"person", "Twin " + std::to_string(i)}});
    b.Add("role", "x" + std::to_string(i) + "-kyvo", {{"role", "twin " + std::to_string(i)}});
    b.Add("mntner", "Y" + std::to_string(i) + "-MNT", {{"mntner", "Y" + std::to_string(i)}});
    b.Add("mntner", "y" + std::to_string(i) + "-mnt", {{"mntner", "y" + std::to_string(i)}});
  }
  for (int i = 0; i < 1500; ++i) {
    const std::string n = "d" + std::to_string(i) + (i % 10 == 0 ? "" : ".kyvo");
    b.Add("domain", n,
          {{"domain", n},
           {"nserver", "ns" + std::to_string(i % 300) + ".kyvo 172.20." + std::to_string(i % 250) +
                           "." + std::to_string(seed)},
           {"nserver", "ns" + std::to_string((i * 7) % 300) + ".kyvo"},
           {"admin-c", "P" + std::to_string(i) + "-KYVO"}});
  }
  for (int a = 0; a < 16; ++a) {
    const std::string top = "10." + std::to_string(a) + ".0.0";
    b.Add("inetnum", top + "_16", {{"cidr", top + "/16"}});
    for (int c = 0; c < 8; ++c) {
      const std::string net = "10." + std::to_string(a) + "." + std::to_string(c) + ".0";
      b.Add("inetnum", net + "_24", {{"cidr", net + "/24"}});
    }
  }
  return b.Build();
}

TEST(RdapPatchLarge, ScatteredChangesAnswerAsBuilt) {
  auto whole = generated(1);
  Questions q;
  q.Add(*whole);
  auto every = [](size_t n) -> Keep {
    return [n](const RegObject& o) { return std::hash<std::string_view>()(o.Ref) % n == 0; };
  };
  for (Keep out : {every(10), every(97), Keep([](const RegObject& o) {
                     return o.Ref.ends_with(".0.0_16") || o.Ref.ends_with("00-KYVO");
                   })}) {
    auto part = test::SharedRegistry(whole, [&](const RegObject& o) { return !out(o); });
    auto added = expectPatchedAsBuilt(*build(part), whole, q);
    auto removed = expectPatchedAsBuilt(*added, part, q);
    expectPatchedAsBuilt(*removed, whole, q);
  }
}

// Once the items a chain of patches left behind outweigh the rest, the next one builds afresh.
TEST(RdapPatchLarge, BuildsAfreshWhenPatchesLeftTooMuch) {
  auto whole = generated(1);
  auto other = generated(2);
  auto ix = build(whole);
  std::shared_ptr<const Registry> reg = whole;
  bool rebuilt = false;
  // Each step takes a twelfth of the objects from the other registry.
  for (size_t i = 0; i < 12 && !rebuilt; ++i) {
    auto step = [i](const RegObject& o) { return std::hash<std::string_view>()(o.Ref) % 12 == i; };
    std::shared_ptr<const Registry> next = test::SharedRegistry(
        reg, [&](const RegObject& o) { return !step(o); }, test::SharedRegistry(other, step));
    auto engine = LookupEngine::Build(next, std::nullopt);
    ix = RdapIndex::Patch(*ix, next, test::DeltaBetween(*reg, *next), [&] { return engine; });
    rebuilt = !ix->Patched();
    reg = next;
  }
  EXPECT_TRUE(rebuilt);
}

}  // namespace
}  // namespace morvane
