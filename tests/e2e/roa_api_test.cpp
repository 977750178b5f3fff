// The /api/roa endpoints of the real binary on a fixture registry, on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::Get;
using test::RunningServer;

// Lines that BIRD accepts; the fixture's other entries are in the JSON document only.
const std::set<std::string> kBird4 = {
    " 172.20.0.0/24 max 29 as 4242420001;", " 172.20.1.0/24 max 26 as 4242420001;",
    " 172.20.1.0/24 max 26 as 4242420002;", " 172.20.4.0/24 max 29 as 4242420005;",
    " 172.20.5.0/24 max 29 as 4242420006;", " 172.20.7.0/24 max 29 as 4242420007;",
};
const std::set<std::string> kBird6 = {
    " fd00:1::/48 max 64 as 4242420001;",
    " fd00:2::/48 max 56 as 4242420002;",
};

// A newline at the very end gives no empty last element, so a test that cares about it has to look
// at the body itself.
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::set<std::string> withKeyword(const std::string& keyword, const std::set<std::string>& in) {
  std::set<std::string> out;
  for (const auto& l : in) out.insert(keyword + l);
  return out;
}

// The entry as the JSON document writes it.
std::string entryText(const nlohmann::json& e) {
  return e["prefix"].get<std::string>() + " " + std::to_string(e["maxLength"].get<int>()) + " " +
         e["asn"].get<std::string>();
}

// A status other than 200 fails the test but does not end it: the caller gets a null value, and
// the body, which need not be JSON then, is not handed to the parser.
nlohmann::json getJSON(int port, const std::string& path) {
  auto r = Get(port, path);
  EXPECT_EQ(r.status, 200) << path << "\n" << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json") << path;
  return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
}

// Every route and route6 object of the server's registry is accounted for: the entries of
// the objects together are those of the JSON document, the ones they say the BIRD tables
// carry are the tables' lines and the others the excluded list, and each object without
// entries is in the rejected list, as its own answer gives it. Returns the rejected list.
nlohmann::json expectEveryRouteAccountedFor(int port) {
  // Multisets keep repeats, so an entry that one answer gives twice and another once makes the
  // comparisons at the end fail.
  std::multiset<std::string> roas, fromRoutes, bird, fromBird, excluded, fromExcluded;
  const auto doc = getJSON(port, "/api/roa/json");
  for (const auto& e : doc["roas"]) roas.insert(entryText(e));
  // 46 asks for both families in one table. Only lines that begin with the keyword count, which
  // leaves out the header's lines, as they begin with #.
  for (const std::string& l : lines(Get(port, "/api/roa/bird/2/46").body))
    if (l.rfind("route ", 0) == 0) bird.insert(l);
  for (const auto& e : getJSON(port, "/api/roa/excluded"))
    excluded.insert(entryText(e) + " " + e["reason"].get<std::string>());
  const nlohmann::json rejected = getJSON(port, "/api/roa/rejected");
  std::map<std::string, nlohmann::json> rejectedByPath;
  for (const auto& o : rejected) rejectedByPath[o["path"]] = o;
  // Equal sizes mean that no path is in the list twice, since a repeat would fall together in the
  // map. The check has to come before the loop, where a lookup of a missing path adds it to the
  // map.
  EXPECT_EQ(rejectedByPath.size(), rejected.size());

  size_t withoutEntries = 0;
  for (const std::string type : {"route", "route6"}) {
    const auto listed = getJSON(port, "/api/registry/" + type);
    for (const auto& [t, names] : listed.items()) {
      for (const std::string name : names) {
        const std::string path = type + "/" + name;
        auto o = getJSON(port, "/api/roa/routes/" + path);
        EXPECT_EQ(o["path"], path);
        // Without entries, the object must be in the rejected list with the very same fields and
        // values. For a path that is not there, the lookup gives a null value, which does not
        // equal the answer.
        if (!o.contains("entries")) {
          ++withoutEntries;
          EXPECT_TRUE(o["reason"].is_string()) << o.dump();
          EXPECT_EQ(rejectedByPath[path], o) << path;
          continue;
        }
        EXPECT_FALSE(o["entries"].empty()) << path;
        EXPECT_FALSE(rejectedByPath.count(path)) << path;
        for (const auto& e : o["entries"]) {
          fromRoutes.insert(entryText(e));
          // BIRD lines have the number alone: substr(2) cuts AS off, so AS4242420001 becomes
          // 4242420001. It throws on a text shorter than two characters, and the fixture has an
          // entry with the asn A, which the BIRD tables leave out, so it is used only for entries
          // marked bird.
          const std::string asn = e["asn"];
          if (e["bird"] == true)
            fromBird.insert("route " + e["prefix"].get<std::string>() + " max " +
                            std::to_string(e["maxLength"].get<int>()) + " as " + asn.substr(2) +
                            ";");
          else
            fromExcluded.insert(entryText(e) + " " + e["reason"].get<std::string>());
        }
      }
    }
  }
  // Each object without entries was looked up in the list by its path, so equal counts mean that
  // the list has nothing else in it.
  EXPECT_EQ(withoutEntries, rejected.size());
  EXPECT_EQ(fromRoutes, roas);
  EXPECT_EQ(fromBird, bird);
  EXPECT_EQ(fromExcluded, excluded);
  return rejected;
}

// The tests share one server process, started before the first and stopped after the last, so they
// must only read from it: CompilationLog counts messages over the whole log and expects those of a
// single load.
class RoaApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Taken before the server starts, so it is a lower bound for the generation time in the JSON
    // document.
    before = static_cast<uint32_t>(std::time(nullptr));
    server = test::StartServer("roa", {"--LogLevel", "debug"}).release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static test::HttpResponse get(const std::string& path) { return Get(server->port, path); }

  static inline RunningServer* server = nullptr;
  static inline uint32_t before = 0;
};

TEST_F(RoaApiTest, BirdTables) {
  struct Case {
    std::string path;
    std::set<std::string> entries;
  } cases[] = {
      {"/api/roa/bird/2/4", withKeyword("route", kBird4)},
      {"/api/roa/bird/2/6", withKeyword("route", kBird6)},
      {"/api/roa/bird/1/4", withKeyword("roa", kBird4)},
      {"/api/roa/bird/1/6", withKeyword("roa", kBird6)},
      {"/api/roa/bird/3/4", withKeyword("roa", kBird4)},
      {"/api/roa/bird/2/x", {}},
  };
  // The time may have a fraction, but not one that ends in zero: .12 matches and .120 does not.
  // After it come the offset, a zone name and an m=+ value with exactly nine decimals.
  const std::regex updated(R"(# Last Updated: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? )"
                           R"([+-]\d{4} \S+ m=\+\d+\.\d{9})");
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << c.path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.path;
    auto l = lines(r.body);
    ASSERT_GE(l.size(), 5u) << r.body;
    EXPECT_EQ(l[0], "#");
    EXPECT_EQ(l[1], "# morvane ROA Generator");
    EXPECT_TRUE(std::regex_match(l[2], updated)) << l[2];
    EXPECT_EQ(l[3], "# Commit: " + server->commit);
    EXPECT_EQ(l[4], "#");
    EXPECT_EQ(std::set<std::string>(l.begin() + 5, l.end()), c.entries) << c.path;
    // The set above hides a line that is given twice; the count of lines shows it. For an unknown
    // family such as x the five header lines are all there is.
    EXPECT_EQ(l.size(), 5 + c.entries.size()) << c.path;
    EXPECT_EQ(r.body.back(), '\n');
  }
  // Both families in one table: IPv4 first.
  auto both = lines(get("/api/roa/bird/2/64").body);
  ASSERT_EQ(both.size(), 5 + kBird4.size() + kBird6.size());
  EXPECT_EQ(both[5].rfind("route 172.", 0), 0u);
  EXPECT_EQ(both.back().rfind("route fd00:", 0), 0u);
}

TEST_F(RoaApiTest, JsonDocument) {
  auto r = get("/api/roa/json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  // ordered_json keeps the keys in the order they were read and dump() adds no white space, so the
  // round trip gives back the same bytes only if the body had none between its tokens.
  EXPECT_EQ(r.body, nlohmann::ordered_json::parse(r.body).dump());  // compact, field order
  auto j = nlohmann::json::parse(r.body);
  uint32_t generated = j["metadata"]["generated"];
  EXPECT_GE(generated, before);
  EXPECT_LE(generated, static_cast<uint32_t>(std::time(nullptr)));
  // The document is valid for seven days: 7 * 86400 = 604800 seconds.
  EXPECT_EQ(j["metadata"]["valid"].get<uint32_t>(), generated + 604800);
  EXPECT_EQ(j["metadata"].size(), 3u);

  std::multiset<std::string> got;
  for (const auto& e : j["roas"])
    got.insert(e["prefix"].get<std::string>() + " " + std::to_string(e["maxLength"].get<int>()) +
               " " + e["asn"].get<std::string>());
  const std::multiset<std::string> want = {
      "172.20.0.0/24 29 AS4242420001",
      "172.20.1.0/24 26 AS4242420001",
      "172.20.1.0/24 26 AS4242420002",
      "172.20.2.5/24 29 AS4242420003",
      "172.20.3.0/24 22 AS4242420004",
      "172.20.4.0/24 29 AS4242420005",
      "172.20.5.0/24 29 AS4242420006",
      "172.20.7.0/24 29 AS4242420007",
      "172.20.9.0/24 29 AS",
      "172.20.10.0/24 29 AS4242420008 # primary",
      "fd42:1::/48 48 AS4242420013",
      "fd00:1::/48 64 AS4242420001",
      "fd00:2::/48 56 AS4242420002",
      "fd00:3::1/48 64 AS4242420003",
      "fd00:4::/48 64 A",
      "fd00:5::/48 64 AS99999999999",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(j["metadata"]["counts"], want.size());
  // The entries of route objects come first, then those of route6 objects.
  std::set<std::string> last6;
  // The first 11 entries, index 0 to 10, come from route objects, one of them with the IPv6 prefix
  // fd42:1::/48. One of these placed later would bring a foreign prefix into the set.
  for (size_t i = 11; i < j["roas"].size(); ++i) last6.insert(j["roas"][i]["prefix"]);
  EXPECT_EQ(last6, (std::set<std::string>{"fd00:1::/48", "fd00:2::/48", "fd00:3::1/48",
                                          "fd00:4::/48", "fd00:5::/48"}));
}

TEST_F(RoaApiTest, FilterLists) {
  // The last rule has an IPv6 prefix and still belongs to this list: the answer for 4 gives the
  // list whole and does not sort out rules by family.
  const std::string v4 =
      R"({"nr":10,"action":"permit","prefix":"172.20.0.0/14","minlen":21,"maxlen":29},)"
      R"({"nr":20,"action":"deny","prefix":"172.16.0.0/12","minlen":12,"maxlen":32},)"
      R"({"nr":30,"action":"permit","prefix":"fd42::/16","minlen":16,"maxlen":48})";
  const std::string v6 =
      R"({"nr":1,"action":"permit","prefix":"fd00::/8","minlen":44,"maxlen":64},)"
      R"({"nr":99,"action":"deny","prefix":"::/0","minlen":0,"maxlen":128})";
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/roa/filter/4", "[" + v4 + "]"},
      {"/api/roa/filter/6", "[" + v6 + "]"},
      {"/api/roa/filter/64", "[" + v4 + "," + v6 + "]"},
      {"/api/roa/filter/x", "[]"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(RoaApiTest, RoutesAndMethods) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /api/roa/json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       405},
      {"GET /api/roa/bird/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /api/roa/filter/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /api/roa/json?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = test::RawRequest(server->port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
  }
}

TEST_F(RoaApiTest, CompilationLog) {
  auto log = server->proc->Log();
  auto find = [&](const std::string& msg) {
    std::vector<test::LogEntry> out;
    for (auto& e : log)
      if (e.Get("msg") == msg) out.push_back(e);
    return out;
  };
  EXPECT_EQ(find("ROA API installed").size(), 1u);
  auto updated = find("ROA data updated");
  ASSERT_EQ(updated.size(), 1u);
  // The counts go by object type, not by the family of the prefix: 10 entries with IPv4 prefixes
  // and fd42:1::/48, all from route objects, make 11.
  EXPECT_EQ(updated[0].Get("ipv4"), "11");
  EXPECT_EQ(updated[0].Get("ipv6"), "5");
  struct Case {
    std::string msg, object;
  } cases[] = {
      {"Found object with multiple route attributes", "route/172.20.7.0_24"},
      {"Unable to parse CIDR in ROA", "route/172.20.12.0_33"},
      {"Denied ROA through filter rule", "route/172.17.0.0_24"},
      {"Route Object without Origin", "route/172.20.6.0_24"},
  };
  for (const auto& c : cases) {
    auto e = find(c.msg);
    ASSERT_EQ(e.size(), 1u) << c.msg;
    EXPECT_EQ(e[0].Get("object"), c.object) << c.msg;
  }
  auto mlen = find("Unable to convert max-length attribute");
  std::set<std::string> values;
  for (auto& e : mlen) values.insert(e.Get("max-length"));
  EXPECT_EQ(values, (std::set<std::string>{"+24", "300"}));
  auto nomatch = find("Couldn't match address to filter !");
  ASSERT_EQ(nomatch.size(), 1u);
  EXPECT_EQ(nomatch[0].Get("IP"), "192.0.2.0");
  // A v4-mapped /120 is longer than the maximum of the IPv4 rule that governs it.
  std::set<std::string> tooLong;
  for (auto& e : find("Defined ROA: Prefix > filter MaxLen")) tooLong.insert(e.Get("object"));
  EXPECT_EQ(tooLong, (std::set<std::string>{"route/172.20.11.0_30", "route6/ffff_120"}));
  // The document has 16 entries and the BIRD tables carry 6 + 2 of them, which leaves 8.
  EXPECT_EQ(find("ROA entry left out of BIRD tables").size(), 8u);
}

TEST_F(RoaApiTest, EveryRouteObjectIsAccountedFor) {
  // The helper only shows that the answers agree with each other; the reasons themselves are
  // pinned here.
  auto rejected = expectEveryRouteAccountedFor(server->port);
  std::map<std::string, std::string> reasons;
  for (const auto& o : rejected) reasons[o["path"]] = o["reason"];
  EXPECT_EQ(reasons,
            (std::map<std::string, std::string>{
                {"route/172.17.0.0_24", "denied by filter rule"},
                {"route/172.20.11.0_30", "prefix longer than the filter rule's maximum length"},
                {"route/172.20.12.0_33", "prefix not parsed"},
                {"route/172.20.6.0_24", "no origin"},
                {"route/192.0.2.0_24", "no filter rule covers the prefix"},
                {"route6/ffff_120", "prefix longer than the filter rule's maximum length"},
            }));
  // Route objects first, then route6 objects, each by name.
  EXPECT_EQ(rejected.front()["path"], "route/172.17.0.0_24");
  // The map above sorts by path by itself, so the order of the list is checked on its first and
  // last element.
  EXPECT_EQ(rejected.back()["path"], "route6/ffff_120");
}

TEST_F(RoaApiTest, RouteAnswers) {
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/roa/routes/route/172.17.0.0_24",
       R"({"path":"route/172.17.0.0_24","prefix":"172.17.0.0/24","reason":"denied by filter rule",)"
       R"("filter":{"nr":20,"action":"deny","prefix":"172.16.0.0/12","minlen":12,"maxlen":32},)"
       R"("filterList":"filter.txt"})"},
      // A v4-mapped prefix is governed by the IPv4 list.
      {"/api/roa/routes/route6/ffff_120",
       R"({"path":"route6/ffff_120","prefix":"::ffff:172.20.20.0/120",)"
       R"("reason":"prefix longer than the filter rule's maximum length",)"
       R"("filter":{"nr":10,"action":"permit","prefix":"172.20.0.0/14","minlen":21,"maxlen":29},)"
       R"("filterList":"filter.txt"})"},
      // The max-length attribute does not parse: the rule's maximum length, carried by BIRD.
      {"/api/roa/routes/route/172.20.5.0_24",
       R"({"path":"route/172.20.5.0_24","entries":[{"prefix":"172.20.5.0/24","maxLength":29,)"
       R"("asn":"AS4242420006","bird":true}]})"},
      {"/api/roa/routes/route/172.20.3.0_24",
       R"({"path":"route/172.20.3.0_24","entries":[{"prefix":"172.20.3.0/24","maxLength":22,)"
       R"("asn":"AS4242420004","bird":false,)"
       R"("reason":"maximum length outside the prefix length and the address width"}]})"},
      {"/api/roa/routes/route/172.20.1.0_24",
       R"({"path":"route/172.20.1.0_24","entries":[)"
       R"({"prefix":"172.20.1.0/24","maxLength":26,"asn":"AS4242420001","bird":true},)"
       R"({"prefix":"172.20.1.0/24","maxLength":26,"asn":"AS4242420002","bird":true}]})"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // An object is found only under its own type, route or route6: aut-num is another type, and the
  // prefix fd00:1::/48 comes from a route6 object, not a route object.
  for (std::string path :
       {"/api/roa/routes/route/172.20.8.0_24", "/api/roa/routes/route6/x",
        "/api/roa/routes/aut-num/AS4242420001", "/api/roa/routes/route/fd00:1::_48"})
    EXPECT_EQ(get(path).status, 404) << path;
}

// Both answers carry validators and go out compressed to a client that takes only gzip.
TEST_F(RoaApiTest, RouteAnswersCarryValidatorsAndGzip) {
  std::set<std::string> etags;
  for (std::string path : {"/api/roa/rejected", "/api/roa/routes/route/172.20.1.0_24"})
    etags.insert(test::ExpectValidatorsAndGzip(server->port, path));
  EXPECT_EQ(etags.size(), 2u);
}

// The bundled sample registry, whose mistyped route is no entry, and says why.
TEST(RoaSampleTest, EveryRouteObjectIsAccountedFor) {
  auto sample = test::StartServer("../../examples/registry");
  auto rejected = expectEveryRouteAccountedFor(sample->port);
  auto mistyped = std::find_if(rejected.begin(), rejected.end(),
                               [](const auto& o) { return o["path"] == "route/172.22.100.32_27"; });
  ASSERT_NE(mistyped, rejected.end()) << rejected.dump();
  EXPECT_EQ((*mistyped)["reason"], "prefix not parsed");
  // The name says /27 but the prefix says /72, more than the 32 bits of an IPv4 address, so it
  // does not parse.
  EXPECT_EQ((*mistyped)["prefix"], "172.22.100.32/72");
}

// Every answer made from the ROA set is the one not-ready answer, with the reason, until a
// load brings the set: Retry-After names the refresh interval.
TEST(RoaNotReadyTest, ServiceUnavailableWithoutFilterLists) {
  // filter6.txt cannot be opened here, and the IPv4 answers are held back as well: the set needs
  // both lists. The interval of 15 minutes is above the minimum of 10, so it is used as given.
  auto server = test::StartServer("roa-nofilter6", {"--Refresh", "15m"});
  for (std::string path : {"/api/roa/json", "/api/roa/bird/2/4", "/api/roa/filter/4",
                           "/api/roa/excluded", "/api/roa/validity/AS4242420001/172.20.0.0/24",
                           "/api/roa/rejected", "/api/roa/routes/route/172.20.0.0_24"}) {
    auto r = Get(server->port, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    // 15 minutes are 15 * 60 = 900 seconds.
    EXPECT_EQ(r.Header("Retry-After"), "900") << path;
    EXPECT_FALSE(r.HasHeader("ETag")) << path;
    EXPECT_EQ(r.body, "ROA data not available yet: the filter lists have not been read\n") << path;
  }
  bool logged = false;
  for (auto& e : server->proc->Log())
    if (e.Get("msg") == "Unable to open filter file" &&
        e.Get("path") == server->regDir + "/data/filter6.txt")
      logged = true;
  EXPECT_TRUE(logged) << server->proc->Stderr();
}

}  // namespace
}  // namespace morvane
