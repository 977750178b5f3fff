// RDAP answers on the fixture registry tests/fixtures/rdap, each class checked against the
// object files it is made from (read here with a reader of the tests' own), with the errors,
// the searches and the bootstrap files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "lookup/engine.hpp"
#include "platform/http/router.hpp"
#include "rdap/index.hpp"
#include "rdap/rdapapi.hpp"
#include "support/fake_writer.hpp"
#include "support/registry_builder.hpp"

namespace morvane {
namespace {

using json = nlohmann::json;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// An object file's attributes: "key: value" lines, continuation lines (blank or "+" first)
// joined to the value before them with a line feed.
Attrs readObject(const std::string& rel) {
  std::ifstream in(test::FixturePath("rdap") + "/data/" + rel);
  // A file that can't be opened marks the test as failed but doesn't stop it: no line is read and
  // the list comes back empty.
  EXPECT_TRUE(in) << rel;
  Attrs out;
  std::string line;
  auto trim = [](std::string s) {
    // For a string of blanks alone the search finds nothing and gives npos, so the whole string
    // goes here. The next step then computes npos + 1, which is 0, and erases from the start of an
    // empty string.
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A continuation needs a value to join, so one that comes before the first attribute is read
    // as an attribute line instead.
    if ((line[0] == ' ' || line[0] == '+' || line[0] == '\t') && !out.empty()) {
      // A "+" line stands for an empty line, and the rest of it is dropped. "descr: a", "+" and "
      // b" together give "a\n\nb".
      out.back().second += "\n" + (line[0] == '+' ? std::string() : trim(line));
      continue;
    }
    // The first colon ends the key, so the colons of an IPv6 value stay in the value.
    auto colon = line.find(':');
    out.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return out;
}

// An attribute may be repeated; its values come back in file order, which the comparisons of lists
// below depend on.
std::vector<std::string> values(const Attrs& a, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a)
    if (k == key) out.push_back(v);
  return out;
}

// Gives the first value, or an empty string when the key is absent, so an absent attribute can't
// be told from an empty one.
std::string value(const Attrs& a, const std::string& key) {
  auto v = values(a, key);
  return v.empty() ? std::string() : v.front();
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Requests go straight to the router and the answer is caught in a FakeWriter, so no socket is
// opened. The parameterised suites below derive from this one and share its router.
class Rdap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto reg = test::FixtureRegistry("rdap");
    PublishLookup(LookupEngine::Build(reg, std::nullopt));
    RdapUpdate({reg});
    // googletest runs this set-up again for each suite derived from Rdap. The router and the flag
    // are static so that the routes are installed once, while the registry is published anew each
    // time.
    static http::Router root;
    static bool installed = false;
    if (!installed) InitRDAP({&root});
    installed = true;
    router = &root;
  }

  static test::FakeWriter get(const std::string& target) {
    http::Request r;
    r.method = "GET";
    r.target = target;
    // Splits the target at the first "?". Without one, q is npos, the path is the whole target and
    // rawQuery stays empty.
    auto q = target.find('?');
    r.rawPath = target.substr(0, q);
    // The path is kept both as sent and unescaped, so "b%C3%A4d" is there as escapes and as the
    // two UTF-8 bytes they stand for.
    http::UnescapePath(r.rawPath, r.path);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    // The links in the answers are expected to start with this host and port, so the expected URLs
    // below change with it.
    r.headers.Set("Host", "rdap.test:8042");
    test::FakeWriter w;
    router->ServeHTTP(w, r);
    return w;
  }

  // Checks what error answers share with good ones: the RDAP content type and the open
  // cross-origin header. A mismatch is recorded, and the body is still parsed and returned.
  static json getJSON(const std::string& target, int status = 200) {
    auto w = get(target);
    EXPECT_EQ(w.Status(), status) << target << "\n" << w.body;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/rdap+json") << target;
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*") << target;
    // With exceptions off, a body that isn't JSON gives a discarded value, which the parameterised
    // object and error tests look for before they read members.
    return json::parse(w.body, nullptr, false);
  }

  static http::Router* router;
};
http::Router* Rdap::router = nullptr;

// The entities an object file names, with the role each attribute gives them.
std::set<std::pair<std::string, std::string>> namedEntities(const Attrs& a) {
  // Several attributes share a role: tech-c and zone-c are both "technical", org and mnt-by both
  // "registrant". Attributes not in this map name no entity as far as the test is concerned.
  static const std::map<std::string, std::string> roles{
      {"admin-c", "administrative"}, {"tech-c", "technical"}, {"zone-c", "technical"},
      {"abuse-c", "abuse"},          {"org", "registrant"},   {"mnt-by", "registrant"}};
  // Being a set, it holds a handle once per role: the same person under tech-c and zone-c gives
  // one pair, under admin-c and tech-c two.
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : a)
    if (auto it = roles.find(k); it != roles.end()) out.emplace(v, it->second);
  return out;
}

// Makes one pair of each role of each entity, so that the result compares with namedEntities
// whatever the order of the entities or their roles. An answer without "entities" gives an empty
// set.
std::set<std::pair<std::string, std::string>> answeredEntities(const json& j) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& e : j.value("entities", json::array()))
    for (const auto& r : e["roles"]) out.emplace(e["handle"], r);
  return out;
}

// The lines of the description remark, as the descr attributes hold them.
std::vector<std::string> descrLines(const Attrs& a) {
  std::vector<std::string> out;
  for (const auto& v : values(a, "descr")) {
    std::stringstream s(v);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    // std::getline gives no last, empty line after a final line feed: "a\n" yields only "a". The
    // empty line is added back here, as the remark is expected to keep it.
    if (!v.empty() && v.back() == '\n') out.push_back("");
  }
  return out;
}

// Takes the first remark with the title. Without one the list is empty, which equals what
// descrLines gives for an object that has no descr.
std::vector<std::string> answeredRemark(const json& j, const std::string& title) {
  for (const auto& r : j.value("remarks", json::array()))
    if (r["title"] == title) return r["description"].get<std::vector<std::string>>();
  return {};
}

// The vCard properties named `name`, as their values.
std::vector<std::string> vcard(const json& e, const std::string& name) {
  std::vector<std::string> out;
  // A jCard is an array of the word "vcard" and the list of properties, and a property is name,
  // parameters, type and value. Hence index 1 for the list, 0 for the name and 3 for the value.
  for (const auto& p : e["vcardArray"][1])
    if (p[0] == name) out.push_back(p[3]);
  return out;
}

struct ObjectCase {
  std::string target;  // below /rdap/
  std::string file;    // the object file it answers with
  // Also selects which of the class-specific checks are run.
  std::string objectClass;
  // Mostly the file's name, but a reverse zone is made from an inetnum file and has the zone's
  // name as its handle.
  std::string handle;
};

class RdapObject : public Rdap, public ::testing::WithParamInterface<ObjectCase> {};

TEST_P(RdapObject, AnswersFromTheObjectFile) {
  const ObjectCase& c = GetParam();
  json j = getJSON("/rdap/" + c.target);
  // Stops here on a body that isn't JSON, since everything after reads members of it.
  ASSERT_FALSE(j.is_discarded());
  const Attrs a = readObject(c.file);
  EXPECT_EQ(j["objectClassName"], c.objectClass);
  EXPECT_EQ(j["handle"], c.handle);
  EXPECT_EQ(j["rdapConformance"][0], "rdap_level_0");
  EXPECT_EQ(answeredEntities(j), namedEntities(a));
  EXPECT_EQ(answeredRemark(j, "description"), descrLines(a));
  EXPECT_EQ(j["links"][0]["rel"], "self");
  // "value" repeats the query as it was asked, with its upper case and final dot, as in
  // "domain/KYVO.". The href below is held only to the base URL.
  EXPECT_EQ(j["links"][0]["value"], "http://rdap.test:8042/rdap/" + c.target);
  EXPECT_TRUE(j["links"][0]["href"].get<std::string>().starts_with("http://rdap.test:8042/rdap/"));
  if (c.objectClass == "ip network") {
    auto range = value(a, a.front().first);  // "first - last"
    // The separator is three characters long, hence dash + 3 for the start of the last address.
    auto dash = range.find(" - ");
    auto cidr = value(a, "cidr");
    EXPECT_EQ(j["name"], value(a, "netname"));
    EXPECT_EQ(j["type"], value(a, "status"));
    // The name of the first attribute tells the address family, as only inetnum and inet6num files
    // answer for networks here.
    EXPECT_EQ(j["ipVersion"], a.front().first == "inetnum" ? "v4" : "v6");
    // Compared as parsed addresses: the file writes IPv6 in full.
    EXPECT_EQ(ParseIP(j["startAddress"].get<std::string>()), ParseIP(range.substr(0, dash)));
    EXPECT_EQ(ParseIP(j["endAddress"].get<std::string>()), ParseIP(range.substr(dash + 3)));
    const auto& c0 = j["cidr0_cidrs"][0];
    std::string prefix = c0.contains("v4prefix") ? c0["v4prefix"] : c0["v6prefix"];
    EXPECT_EQ(prefix + "/" + std::to_string(c0["length"].get<int>()), cidr);
    EXPECT_EQ(j["rdapConformance"][1], "cidr0");
  }
  // An autnum answer may also come from an as-block, which has no single number to compare;
  // AutnumOfAnAsBlockSpansTheBlock checks the range of that one.
  if (c.objectClass == "autnum" && a.front().first == "aut-num") {
    EXPECT_EQ(j["name"], value(a, "as-name"));
    EXPECT_EQ("AS" + std::to_string(j["startAutnum"].get<uint32_t>()), value(a, "aut-num"));
    EXPECT_EQ(j["startAutnum"], j["endAutnum"]);
  }
  if (c.objectClass == "domain") {
    std::vector<std::string> hosts, ds;
    for (const auto& ns : values(a, "nserver")) {
      // An nserver value is a host, with an address after a space if it has glue. With no space,
      // find gives npos and the whole value is the host.
      std::string h = lower(ns.substr(0, ns.find(' ')));
      // A host with both an IPv4 and an IPv6 address has two nserver lines but is answered once,
      // at the place of its first line.
      if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
    }
    std::vector<std::string> answered;
    for (const auto& ns : j.value("nameservers", json::array())) answered.push_back(ns["ldhName"]);
    EXPECT_EQ(answered, hosts);
    // Writes each DS record back as "keyTag algorithm digestType digest" to compare it with the
    // file's text. dsData may be absent, but secureDNS may not: value() throws on a member that
    // isn't an object.
    for (const auto& d : j["secureDNS"].value("dsData", json::array()))
      ds.push_back(
          std::to_string(d["keyTag"].get<int>()) + " " + std::to_string(d["algorithm"].get<int>()) +
          " " + std::to_string(d["digestType"].get<int>()) + " " + d["digest"].get<std::string>());
    EXPECT_EQ(ds, values(a, "ds-rdata"));
    EXPECT_EQ(j["secureDNS"]["delegationSigned"], !ds.empty());
  }
  if (c.objectClass == "entity") {
    const std::string type = a.front().first;
    // Organisations have their name in org-name. For a person or a role the first attribute is
    // both the type and the name.
    std::string fn = type == "organisation" ? value(a, "org-name")
                     : type == "mntner"     ? value(a, "mntner")
                                            : value(a, type);
    EXPECT_EQ(vcard(j, "fn"), std::vector<std::string>{fn});
    // A person's e-mail addresses are left out; every other entity shows its own.
    std::vector<std::string> mail =
        type == "person" ? std::vector<std::string>{} : values(a, "e-mail");
    // Abuse mailboxes come after the e-mail addresses and are expected for a person too.
    for (const auto& m : values(a, "abuse-mailbox")) mail.push_back(m);
    EXPECT_EQ(vcard(j, "email"), mail);
    EXPECT_EQ(vcard(j, "contact-uri"), values(a, "contact"));
    EXPECT_EQ(vcard(j, "url"), values(a, "www"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, RdapObject,
    ::testing::Values(
        ObjectCase{"ip/172.20.1.5", "inetnum/172.20.1.0_24", "ip network", "172.20.1.0_24"},
        ObjectCase{"ip/172.20.0.0/16", "inetnum/172.20.0.0_16", "ip network", "172.20.0.0_16"},
        ObjectCase{"ip/172.21.0.0/16", "inetnum/172.20.0.0_14", "ip network", "172.20.0.0_14"},
        ObjectCase{"ip/fd4e:7a91:c2d0::53", "inet6num/fd4e:7a91:c2d0::_48", "ip network",
                   "fd4e:7a91:c2d0::_48"},
        ObjectCase{"ip/fd01::/16", "inet6num/fd00::_8", "ip network", "fd00::_8"},
        ObjectCase{"autnum/4242420002", "aut-num/AS4242420002", "autnum", "AS4242420002"},
        ObjectCase{"autnum/4242420777", "as-block/AS4242420000_AS4242423999", "autnum",
                   "AS4242420000_AS4242423999"},
        ObjectCase{"domain/fennlab.kyvo", "dns/fennlab.kyvo", "domain", "fennlab.kyvo"},
        ObjectCase{"domain/KYVO.", "dns/kyvo", "domain", "kyvo"},
        ObjectCase{"domain/20.172.in-addr.arpa", "inetnum/172.20.0.0_16", "domain",
                   "20.172.in-addr.arpa"},
        ObjectCase{"entity/FENNRAUD-KYVO", "person/FENNRAUD-KYVO", "entity", "FENNRAUD-KYVO"},
        ObjectCase{"entity/paskari-kyvo", "person/PASKARI-KYVO", "entity", "PASKARI-KYVO"},
        ObjectCase{"entity/NOC-KYVO", "role/NOC-KYVO", "entity", "NOC-KYVO"},
        ObjectCase{"entity/ORG-FENNLAB", "organisation/ORG-FENNLAB", "entity", "ORG-FENNLAB"},
        ObjectCase{"entity/KYVO-MNT", "mntner/KYVO-MNT", "entity", "KYVO-MNT"}));

TEST_F(Rdap, IpNetworkNamesItsParent) {
  EXPECT_EQ(getJSON("/rdap/ip/172.20.1.0/24")["parentHandle"], "172.20.0.0_16");
  EXPECT_EQ(getJSON("/rdap/ip/172.20.0.0/16")["parentHandle"], "172.20.0.0_14");
  // The /14 has no network above it, and the member is then left out rather than sent as null.
  EXPECT_FALSE(getJSON("/rdap/ip/172.20.0.0/14").contains("parentHandle"));
}

TEST_F(Rdap, AutnumOfAnAsBlockSpansTheBlock) {
  json j = getJSON("/rdap/autnum/4242420777");
  EXPECT_EQ(j["startAutnum"], 4242420000u);
  EXPECT_EQ(j["endAutnum"], 4242423999u);
}

// A name server gathers the glue of every delegation that names it.
TEST_F(Rdap, NameServerFromTheDelegations) {
  json j = getJSON("/rdap/nameserver/NS1.fennlab.kyvo");
  EXPECT_EQ(j["objectClassName"], "nameserver");
  EXPECT_EQ(j["ldhName"], "ns1.fennlab.kyvo");
  // A braced list makes a JSON array, so even a single address has to come as a list.
  EXPECT_EQ(j["ipAddresses"]["v4"], json({"172.20.1.53"}));
  EXPECT_EQ(j["ipAddresses"]["v6"], json({"fd12:3456:789a::53"}));
  json b = getJSON("/rdap/nameserver/b.delegation-servers.kyvo");
  EXPECT_EQ(b["ipAddresses"]["v4"], json({"172.20.0.54"}));
  EXPECT_EQ(b["ipAddresses"]["v6"], json({"fd4e:7a91:c2d0::54"}));
  EXPECT_FALSE(getJSON("/rdap/nameserver/ns2.quillnet.kyvo").contains("ipAddresses"));
}

struct ErrorCase {
  std::string target;
  int status;
};

class RdapError : public Rdap, public ::testing::WithParamInterface<ErrorCase> {};

// The status has to be the same in the HTTP answer and in the body's errorCode.
TEST_P(RdapError, AnswersAnErrorObject) {
  json j = getJSON(GetParam().target, GetParam().status);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["errorCode"], GetParam().status);
  EXPECT_TRUE(j["title"].is_string());
  EXPECT_TRUE(j["description"][0].is_string());
}

// Malformed queries give 400, such as a prefix length of 33, an "AS" before the number or two
// asterisks in a pattern. Well-formed ones that match nothing give 404, and searches by name
// server or address give 501.
INSTANTIATE_TEST_SUITE_P(
    Errors, RdapError,
    ::testing::Values(
        ErrorCase{"/rdap/ip/172.20.1", 400}, ErrorCase{"/rdap/ip/172.20.0.0/33", 400},
        ErrorCase{"/rdap/ip/10.0.0.1", 404}, ErrorCase{"/rdap/ip/2001:db8::1", 404},
        ErrorCase{"/rdap/autnum/AS4242420001", 400}, ErrorCase{"/rdap/autnum/64512", 404},
        ErrorCase{"/rdap/domain/no-such.kyvo", 404}, ErrorCase{"/rdap/domain/b%C3%A4d", 400},
        ErrorCase{"/rdap/nameserver/ns9.kyvo", 404}, ErrorCase{"/rdap/entity/NOBODY-KYVO", 404},
        ErrorCase{"/rdap/domains", 400}, ErrorCase{"/rdap/domains?name=a*b*", 400},
        ErrorCase{"/rdap/domains?nsLdhName=ns1.fennlab.kyvo", 501},
        ErrorCase{"/rdap/nameservers?ip=172.20.1.53", 501},
        ErrorCase{"/rdap/entities?email=x", 400}, ErrorCase{"/rdap/bootstrap/objects.json", 404},
        ErrorCase{"/rdap/ips?name=x", 400}, ErrorCase{"/rdap/", 400}));

struct SearchCase {
  std::string target;
  std::string member;
  std::vector<std::string> handles;  // in the answer's order
};

class RdapSearch : public Rdap, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(RdapSearch, ListsTheMatches) {
  json j = getJSON(GetParam().target);
  // Name servers in the results have no handle and are listed by ldhName. A missing result member
  // reads as null, which loops zero times, so it counts as an empty list here.
  std::vector<std::string> got;
  for (const auto& o : j[GetParam().member])
    got.push_back(o.contains("handle") ? o["handle"] : o["ldhName"]);
  EXPECT_EQ(got, GetParam().handles) << j.dump();
  EXPECT_FALSE(j.contains("notices"));
}

// A pattern has to match the whole name, without regard to case: "*.KYVO" finds fennlab.kyvo but
// not kyvo, which lacks the dot, and "*ska" doesn't find "juno paskari", where those letters
// aren't at the end.
INSTANTIATE_TEST_SUITE_P(
    Searches, RdapSearch,
    ::testing::Values(
        SearchCase{"/rdap/domains?name=kyvo", "domainSearchResults", {"kyvo"}},
        SearchCase{"/rdap/domains?name=*.KYVO", "domainSearchResults", {"fennlab.kyvo"}},
        SearchCase{"/rdap/domains?name=*.arpa",
                   "domainSearchResults",
                   {"20.172.in-addr.arpa", "d.f.ip6.arpa"}},
        SearchCase{"/rdap/domains?name=h*", "domainSearchResults", {"hub"}},
        SearchCase{"/rdap/domains?name=nothing*", "domainSearchResults", {}},
        SearchCase{"/rdap/nameservers?name=*.delegation-servers.kyvo",
                   "nameserverSearchResults",
                   {"a.delegation-servers.kyvo", "b.delegation-servers.kyvo",
                    "c.delegation-servers.kyvo"}},
        SearchCase{"/rdap/entities?handle=*-MNT",
                   "entitySearchResults",
                   {"FENNLAB-MNT", "KYVO-MNT", "PASKARI-MNT", "QUILLET-MNT"}},
        SearchCase{"/rdap/entities?handle=fenn*",
                   "entitySearchResults",
                   {"FENNLAB-MNT", "FENNLAB-NOC-KYVO", "FENNRAUD-KYVO"}},
        SearchCase{"/rdap/entities?fn=Fennlab*",
                   "entitySearchResults",
                   {"ORG-FENNLAB", "FENNLAB-NOC-KYVO", "FENNLAB-MNT"}},
        SearchCase{"/rdap/entities?fn=*ska", "entitySearchResults", {}},
        SearchCase{"/rdap/entities?fn=juno%20paskari", "entitySearchResults", {"PASKARI-KYVO"}}));

// A search that matches more than the cap lists the cap and says that it was cut.
TEST(RdapCap, SearchIsCutAtTheLimitWithANotice) {
  test::RegistryBuilder b;
  for (size_t i = 0; i < RdapIndex::kSearchLimit + 5; ++i) {
    // Counting from 1000 keeps the numbers equally wide, so the order of the handles as text is
    // that of i and P1000-KYVO comes first.
    std::string h = "P" + std::to_string(1000 + i) + "-KYVO";
    b.Add("person", h, {{"person", "Someone " + std::to_string(i)}, {"nic-hdl", h}});
  }
  auto reg = b.Build();
  auto ix = RdapIndex::Build(LookupEngine::Build(reg, std::nullopt));
  auto p = RdapPattern::Parse("p*");
  // The flag chooses what is matched: false the handle, true the full name.
  auto found = ix->SearchEntities(*p, false);
  EXPECT_EQ(found.items.size(), RdapIndex::kSearchLimit);
  EXPECT_TRUE(found.truncated);
  EXPECT_EQ(found.items.front()->handle, "P1000-KYVO");
  // The six matches depend on the cap being 100, which makes i end at 104. Another cap changes how
  // many names start with "Someone 10".
  auto all = ix->SearchEntities(*RdapPattern::Parse("someone 10*"), true);
  EXPECT_EQ(all.items.size(), 6u);  // "Someone 10" and 100 to 104
  EXPECT_FALSE(all.truncated);
}

// Only the outermost space is listed: the /14 but not the /16 inside it, and kyvo but not
// fennlab.kyvo.
TEST_F(Rdap, BootstrapFilesNameTheRegistrysSpace) {
  struct Case {
    std::string file;
    json entries;
  } cases[] = {
      {"ipv4.json", {"172.20.0.0/14"}},
      {"ipv6.json", {"fd00::/8"}},
      {"asn.json", {"4242420000-4242423999"}},
      {"dns.json", {"20.172.in-addr.arpa", "d.f.ip6.arpa", "hub", "kyvo"}},
  };
  for (const auto& c : cases) {
    // Uses get, since getJSON insists on the RDAP content type and these files are plain
    // application/json.
    auto w = get("/rdap/bootstrap/" + c.file);
    EXPECT_EQ(w.Status(), 200) << c.file;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    json j = json::parse(w.body);
    EXPECT_EQ(j["version"], "1.0");
    EXPECT_TRUE(j["publication"].is_string());
    // Exactly one service is expected, a pair of the entries and the base URLs that answer for
    // them.
    EXPECT_EQ(j["services"],
              json::array({json::array({c.entries, {"http://rdap.test:8042/rdap/"}})}))
        << c.file;
  }
}

TEST_F(Rdap, HelpAndValidators) {
  json j = getJSON("/rdap/help");
  EXPECT_EQ(j["notices"][0]["title"], "Queries");
  // Uses get because the headers are what is checked here.
  auto w = get("/rdap/domain/kyvo");
  EXPECT_FALSE(w.headers.Get("ETag").empty());
  EXPECT_EQ(w.headers.Get("Vary"), "Accept-Encoding");
  // A person's entity has no e-mail, and says why in the help.
  auto person = getJSON("/rdap/entity/VARROW-KYVO");
  EXPECT_TRUE(vcard(person, "email").empty());
  EXPECT_EQ(vcard(person, "contact-uri"), std::vector<std::string>{"xmpp:anselm@chat.kyvo"});
}

}  // namespace
}  // namespace morvane
