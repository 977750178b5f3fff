/*
 * Checks the path from route objects and filter files to the bytes, status and headers that the
 * ROA handlers send. UpdateROA builds a set from a registry and a filter directory and publishes
 * it for the whole process; the handlers read whatever set is published and answer 503 without
 * one. The tests that need a set share a fixture that publishes a small one, while the last ones
 * start with none and cover the event listeners and the routes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "platform/http/router.hpp"
#include "roa/render.hpp"
#include "roa/roaapi.hpp"
#include "roa_fixture.hpp"
#include "support/fake_writer.hpp"

namespace morvane {
namespace {

using test::FakeWriter;
using test::FilterDir;
using test::LogCapture;
using test::PublishedSet;
using test::RegistryBuilder;
using test::ScopedPublication;

// An entry is accepted if its prefix has the table's family and no host bits, its maximum length
// lies between the prefix length and the address width, and the text after the first two
// characters of the origin is a number of at most 32 bits. An IPv4-mapped prefix counts as IPv6,
// so /120 needs a maximum from 120 to 128.
TEST(BirdEntryTest, WhatBirdWouldReject) {
  struct Case {
    const char* prefix;
    int maxLen;
    const char* asn;
    int family;
    bool accepted;
  } cases[] = {
      {"172.20.0.0/24", 28, "AS64512", 4, true},
      {"172.20.0.0/24", 24, "AS64512", 4, true},
      {"172.20.0.0/24", 32, "AS64512", 4, true},
      {"172.20.0.0/024", 28, "AS064512", 4, true},
      {"0.0.0.0/0", 0, "AS0", 4, true},
      {"172.20.0.0/24", 28, "AS4294967295", 4, true},
      {"172.20.0.0/24", 28, "XX64512", 4, true},   // only the first two characters are dropped
      {"172.20.0.0/24", 23, "AS64512", 4, false},  // max shorter than the prefix
      {"172.20.0.0/24", 33, "AS64512", 4, false},  // max beyond the address width
      {"172.20.0.1/24", 28, "AS64512", 4, false},  // host bits
      {"172.20.0.0/24", 28, "AS4294967296", 4, false},
      {"172.20.0.0/24", 28, "AS", 4, false},
      {"172.20.0.0/24", 28, "A", 4, false},
      {"172.20.0.0/24", 28, "", 4, false},
      {"172.20.0.0/24", 28, "AS64512 # x", 4, false},
      {"172.20.0.0/24", 28, "AS-1", 4, false},
      {"172.20.0.0/24", 28, "AS6451;2", 4, false},
      {"fd00::/48", 64, "AS1", 4, false},  // other family than the table
      {"172.20.0.0/24", 28, "AS1", 6, false},
      {"fd00::/48", 64, "AS1", 6, true},
      {"fd00::/48", 128, "AS1", 6, true},
      {"fd00::/48", 129, "AS1", 6, false},
      {"fd00::/48", 47, "AS1", 6, false},
      {"fd00::1/48", 64, "AS1", 6, false},
      {"::ffff:172.20.0.0/120", 128, "AS1", 6, true},
      {"::ffff:172.20.0.0/120", 29, "AS1", 6, false},  // 29 < 120 as BIRD reads it
      {"::ffff:172.20.0.0/120", 29, "AS1", 4, false},
  };
  for (const auto& c : cases) {
    PrefixROA e = MakePrefixROA(c.prefix, static_cast<uint8_t>(c.maxLen), c.asn, c.family);
    EXPECT_EQ(e.Exclusion == RoaExclusion::None, c.accepted)
        << c.prefix << " max " << c.maxLen << " as " << c.asn << " in IPv" << c.family;
  }
}

const char* kFilter4 =
    "20 permit 172.20.0.0/14 21 29\n"
    "10 permit 10.0.0.0/8 8 32 # shared\n"
    "30 deny 0.0.0.0/0 0 32\n";
const char* kFilter6 = "5 permit fd00::/8 44 64\n9 deny ::/0 0 128\n";

// One published set: three good entries and two that BIRD would reject.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistryBuilder b;
    b.Add("route", "172.20.0.0_24", {{"route", "172.20.0.0/24"}, {"origin", "AS64512"}});
    // The object's own max-length of 12 is used instead of the 32 of rule 10. As 12 is below the
    // prefix length of 24, the entry stays out of the BIRD tables.
    b.Add("route", "10.0.0.0_24",
          {{"route", "10.0.0.0/24"}, {"origin", "AS4242420001"}, {"max-length", "12"}});
    b.Add("route", "172.21.0.5_24", {{"route", "172.21.0.5/24"}, {"origin", "AS64513"}});
    b.Add("route6", "fd00:1::_48", {{"route6", "fd00:1::/48"}, {"origin", "AS64514"}});
    b.Add("route6", "fd00:2::_48", {{"route6", "fd00:2::/48"}, {"origin", "A"}});
    auto reg = b.Build();
    LogCapture quiet;
    UpdateROA(*reg, dir.path());
    // Keeps the set that the handlers serve, so that header() can use its exact time. A fatal
    // failure in SetUp skips the test body.
    set = PublishedSet();
    ASSERT_TRUE(set);
  }
  // Calls the handler without a router; vars stands for the values that a route would take from
  // the path.
  static FakeWriter get(void (*handler)(http::ResponseWriter&, http::Request&),
                        std::vector<std::pair<std::string, std::string>> vars = {}) {
    return test::Serve(handler, std::move(vars));
  }
  std::string header() const {
    return "#\n# morvane ROA Generator\n# Last Updated: " + FormatFull(set->CTime) +
           "\n# Commit: 0123abcd\n#\n";
  }

  ScopedPublication clean;
  FilterDir dir{kFilter4, kFilter6};
  std::shared_ptr<const ROA> set;
};

TEST_F(ApiTest, BirdTables) {
  // Left out: a maximum length below the prefix length, host bits, an origin without number.
  const std::string v4 = " 172.20.0.0/24 max 29 as 64512;\n";
  const std::string v6 = " fd00:1::/48 max 64 as 64514;\n";
  // birdv is compared as text: exactly "2" gives "route" lines, while "02", "2 " and "3" give
  // "roa". ipv counts by the digits it contains, so "ipv6" selects IPv6, "64" gives both with IPv4
  // first, and "x" leaves the header alone.
  struct Case {
    std::string birdv, ipv, body;
  } cases[] = {
      {"2", "4", "route" + v4},
      {"2", "6", "route" + v6},
      {"2", "46", "route" + v4 + "route" + v6},
      {"2", "64", "route" + v4 + "route" + v6},
      {"2", "ipv6", "route" + v6},
      {"2", "x", ""},
      {"1", "4", "roa" + v4},
      {"1", "6", "roa" + v6},
      {"3", "4", "roa" + v4},
      {"02", "6", "roa" + v6},
      {"2 ", "6", "roa" + v6},
  };
  for (const auto& c : cases) {
    auto w = get(roaBirdHandler, {{"birdv", c.birdv}, {"ipv", c.ipv}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.body, header() + c.body) << c.birdv << "/" << c.ipv;
  }
}

TEST_F(ApiTest, HeaderLines) {
  auto w = get(roaBirdHandler, {{"birdv", "2"}, {"ipv", "x"}});
  ASSERT_EQ(std::count(w.body.begin(), w.body.end(), '\n'), 5);
  // 2026-12-20 20:40:13.5 +0100 CET m=+12.000000001
  std::string updated = w.body.substr(w.body.find("Updated: ") + 9);
  updated = updated.substr(0, updated.find('\n'));
  // The fraction of a second may be missing and does not end in zero: .500 is written .5, and a
  // whole second has no point. The part after "m=" has a sign and nine decimals.
  EXPECT_TRUE(std::regex_match(updated, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? )"
                                                   R"([+-]\d{4} \S+ m=[+-]\d+\.\d{9})")))
      << updated;
}

TEST_F(ApiTest, DocumentKeepsEveryEntry) {
  auto w = get(roaJSONHandler);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.sharedWrites, 2);  // the prepared bytes around "valid" are not copied
  auto j = nlohmann::json::parse(w.body);
  // ordered_json keeps the fields in the order received, where plain json would sort them, and
  // dump() adds no white space, so equality pins both.
  EXPECT_EQ(w.body, nlohmann::ordered_json::parse(w.body).dump());  // compact, in field order
  EXPECT_EQ(j["metadata"]["counts"], 5);
  std::set<std::string> asns;
  for (const auto& e : j["roas"]) asns.insert(e["asn"].get<std::string>());
  EXPECT_EQ(asns, (std::set<std::string>{"AS64512", "AS4242420001", "AS64513", "AS64514", "A"}));
  // Entries come in the order of the type's objects, which a hand-built registry does not fix.
  auto entry = std::find_if(j["roas"].begin(), j["roas"].end(),
                            [](const auto& e) { return e["asn"] == "AS64513"; });
  ASSERT_NE(entry, j["roas"].end());
  EXPECT_EQ(*entry,
            nlohmann::json::parse(R"({"prefix":"172.21.0.5/24","maxLength":29,"asn":"AS64513"})"));
}

TEST_F(ApiTest, FilterLists) {
  auto rules = [](std::string_view body) {
    std::vector<uint64_t> nrs;
    for (const auto& r : nlohmann::json::parse(body)) nrs.push_back(r["nr"]);
    return nrs;
  };
  // Each family is sorted by number on its own and IPv4 comes first, even for "64"; the lists are
  // not merged, so 5 follows 30.
  struct Case {
    std::string ipv;
    std::vector<uint64_t> nrs;
  } cases[] = {
      {"4", {10, 20, 30}},        {"6", {5, 9}}, {"46", {10, 20, 30, 5, 9}},
      {"64", {10, 20, 30, 5, 9}}, {"x", {}},     {"v4", {10, 20, 30}},
  };
  for (const auto& c : cases) {
    auto w = get(roaFilterHandler, {{"ipv", c.ipv}});
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(rules(w.body), c.nrs) << c.ipv;
  }
  // A selection that matches nothing gives an empty array, not null.
  EXPECT_EQ(get(roaFilterHandler, {{"ipv", "x"}}).body, "[]");
  const std::string first =
      R"([{"nr":10,"action":"permit","prefix":"10.0.0.0/8","minlen":8,"maxlen":32},)";
  EXPECT_EQ(get(roaFilterHandler, {{"ipv", "4"}}).body.substr(0, first.size()), first);
}

TEST_F(ApiTest, FilterFamilyIsTheFilesTag) {
  // The first text is the IPv4 file and the second the IPv6 file, each with a prefix of the other
  // family. Rule 1 is served under "4" because of the file it stands in. The registry is empty,
  // yet its update still replaces the fixture's set.
  FilterDir mixed("1 permit fd42::/16 16 48\n", "2 permit 10.0.0.0/8 8 32\n");
  RegistryBuilder b;
  UpdateROA(*b.Build(), mixed.path());
  EXPECT_EQ(get(roaFilterHandler, {{"ipv", "4"}}).body,
            R"([{"nr":1,"action":"permit","prefix":"fd42::/16","minlen":16,"maxlen":48}])");
}

TEST_F(ApiTest, ValidIsExtendedNearItsEnd) {
  auto doc = CurrentROA();
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  auto served = [&] {
    return nlohmann::json::parse(get(roaJSONHandler).body)["metadata"]["valid"].get<uint32_t>();
  };
  // 604800 seconds are seven days.
  EXPECT_EQ(served(), doc->MetaData.Generated + 604800);
  // 41 seconds ahead is extended; 100 seconds ahead is not (a slow test must not flip it).
  doc->MetaData.Valid.store(now + 41);
  // The extension is added to the old end and not to the present time.
  EXPECT_EQ(served(), now + 41 + 604800);
  EXPECT_EQ(served(), now + 41 + 604800);  // stays extended for later requests
  doc->MetaData.Valid.store(now + 100);
  EXPECT_EQ(served(), now + 100);
}

TEST_F(ApiTest, RacingRequestsExtendOnce) {
  auto doc = CurrentROA();
  // One second in the past, so an extension is due when the threads start.
  const uint32_t start = static_cast<uint32_t>(std::time(nullptr)) - 1;
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    doc->MetaData.Valid.store(start);
    std::barrier sync(kThreads);
    std::vector<uint32_t> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread writes its own element of seen, so no lock is needed. t is captured by value
      // because the loop goes on changing it.
      threads.emplace_back([&, t] {
        sync.arrive_and_wait();
        seen[t] = nlohmann::json::parse(get(roaJSONHandler).body)["metadata"]["valid"];
      });
    }
    for (auto& th : threads) th.join();
    // A second extension in the same round would give start + 1209600.
    ASSERT_EQ(doc->MetaData.Valid.load(), start + 604800) << "round " << round;
    // Threads that lose the race must serve the winner's value and not the old end.
    for (uint32_t v : seen) EXPECT_EQ(v, start + 604800);
  }
}

TEST(ApiNotReadyTest, ServiceUnavailableBeforeTheFirstSet) {
  ScopedPublication clean;
  for (auto* h : {roaFilterHandler, roaJSONHandler, roaBirdHandler}) {
    http::Request r;
    // Both variables are set so that one request suits the three handlers.
    r.vars = {{"birdv", "2"}, {"ipv", "4"}};
    FakeWriter w;
    h(w, r);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("Retry-After"), "60");
    EXPECT_FALSE(w.body.empty());
    EXPECT_EQ(w.body.back(), '\n');
  }
}

TEST(ApiEventsTest, ListenersTakeTheEventParameters) {
  ScopedPublication clean;
  FilterDir dir(kFilter4, kFilter6);
  RegistryBuilder b;
  b.Add("route", "a", {{"route", "172.20.0.0/24"}, {"origin", "AS64512"}});
  LogCapture logs;
  // Parameters of other types are logged, not thrown.
  ROAUpdate({});
  ROAUpdate({std::string("x"), dir.path()});
  InitROAAPI({});
  EXPECT_FALSE(PublishedSet());
  // One entry for each call: two empty parameter lists and a string in the registry's place.
  EXPECT_EQ(logs.Find("Event parameters not as the listener takes them").size(), 3u);

  ROAUpdate({b.Build(), dir.path()});
  auto set = PublishedSet();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->IPv4.size(), 1u);
}

TEST(ApiRoutesTest, InstalledBelowRoa) {
  ScopedPublication clean;
  http::Router api;
  LogCapture logs;
  InitROAAPI({&api});
  auto e = logs.Find("ROA API installed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Get("level"), "info");
  // No set is published, so 503 shows that the request reached a handler. 405 means that the path
  // is known but not for this method, and 404 that no route fits, as with a part too few, too many
  // or empty.
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/roa/json", 503},           {"GET", "/roa/filter/4", 503},
      {"GET", "/roa/bird/2/4", 503},       {"POST", "/roa/json", 405},
      {"GET", "/roa/bird/2", 404},         {"GET", "/roa/filter/", 404},
      {"GET", "/roa/bird/2/4/x", 404},     {"GET", "/roa/rejected", 503},
      {"GET", "/roa/routes/route/x", 503}, {"POST", "/roa/rejected", 405},
      {"GET", "/roa/routes/route", 404},   {"GET", "/roa/routes/route/x/y", 404},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = r.rawPath = r.target = c.path;
    FakeWriter w;
    api.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace morvane
