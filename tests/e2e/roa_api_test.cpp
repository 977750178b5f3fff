// The /api/roa endpoints of the real binary on a fixture registry, on the wire.
#include <gtest/gtest.h>

#include <ctime>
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

class RoaApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
  EXPECT_EQ(r.body, nlohmann::ordered_json::parse(r.body).dump());  // compact, field order
  auto j = nlohmann::json::parse(r.body);
  uint32_t generated = j["metadata"]["generated"];
  EXPECT_GE(generated, before);
  EXPECT_LE(generated, static_cast<uint32_t>(std::time(nullptr)));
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
  for (size_t i = 11; i < j["roas"].size(); ++i) last6.insert(j["roas"][i]["prefix"]);
  EXPECT_EQ(last6, (std::set<std::string>{"fd00:1::/48", "fd00:2::/48", "fd00:3::1/48",
                                          "fd00:4::/48", "fd00:5::/48"}));
}

TEST_F(RoaApiTest, FilterLists) {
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
  EXPECT_EQ(find("ROA entry left out of BIRD tables").size(), 8u);
}

// Every answer made from the ROA set is the one not-ready answer, with the reason, until a
// load brings the set: Retry-After names the refresh interval.
TEST(RoaNotReadyTest, ServiceUnavailableWithoutFilterLists) {
  auto server = test::StartServer("roa-nofilter6", {"--Refresh", "15m"});
  for (std::string path : {"/api/roa/json", "/api/roa/bird/2/4", "/api/roa/filter/4",
                           "/api/roa/excluded", "/api/roa/validity/AS4242420001/172.20.0.0/24"}) {
    auto r = Get(server->port, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << path;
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
