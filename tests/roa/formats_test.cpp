// The formats beside BIRD (OpenBGPD, CSV, rpki-client JSON, SLURM) and the filters of every ROA
// format, on a hand-built set.
#include "roa/formats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "registry/current.hpp"
#include "roa/formatapi.hpp"
#include "roa/roaapi.hpp"
#include "roa_fixture.hpp"
#include "server/load_status.hpp"
#include "support/fake_writer.hpp"

namespace morvane {
namespace {

using test::FakeWriter;
using test::FilterDir;
using test::LogCapture;
using test::RegistryBuilder;
using test::ScopedPublication;

using HandlerFn = void (*)(http::ResponseWriter&, http::Request&);

// The lines of an answer, without the comma that ends all but the last entry of a JSON list
// (the order of a type's objects is not fixed).
std::set<std::string> lines(const std::string& body) {
  std::set<std::string> out;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) {
    // Only a comma right after a closing brace goes, so other commas, as in CSV rows, are
    // untouched. The size test comes first to keep size() - 2 in range.
    if (l.size() > 2 && l.back() == ',' && l[l.size() - 2] == '}') l.pop_back();
    out.insert(l);
  }
  return out;
}

// Counts line feeds, so a last line without one is not included.
size_t lineCount(const std::string& body) {
  return static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
}

// Four entries the tables carry, written in forms a router normalises, and three they leave out.
class FormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistryBuilder b;
    b.Add("route", "172.20.0.0_24", {{"route", "172.20.0.0/24"}, {"origin", "AS64512"}});
    b.Add("route", "172.22.0.0_24",
          {{"route", "172.22.0.0/024"}, {"origin", "as64515"}, {"max-length", "26"}});
    b.Add("route", "10.0.0.0_24",
          {{"route", "10.0.0.0/24"}, {"origin", "AS4242420001"}, {"max-length", "12"}});
    b.Add("route", "172.21.0.5_24", {{"route", "172.21.0.5/24"}, {"origin", "AS64513"}});
    b.Add("route6", "fd00:1::_48", {{"route6", "fd00:1::/48"}, {"origin", "AS64514"}});
    b.Add("route6", "fd00:3::_48", {{"route6", "FD00:0003::/48"}, {"origin", "AS64512"}});
    b.Add("route6", "fd00:2::_48", {{"route6", "fd00:2::/48"}, {"origin", "A"}});
    registry = b.Build();
    LogCapture quiet;
    UpdateROA(*registry, dir.path());
    doc = CurrentROA();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests may use doc
    // without a check.
    ASSERT_TRUE(doc);
  }
  // Calls the handler directly, with no router in between, so path variables such as birdv and ipv
  // must be handed in. The query is passed raw, still percent-encoded, as one of the selection
  // rows needs.
  FakeWriter get(HandlerFn handler, const std::string& query = "",
                 std::vector<std::pair<std::string, std::string>> vars = {}) {
    http::Request r;
    r.method = "GET";
    r.path = "/api/roa/x";
    r.rawQuery = query;
    r.vars = std::move(vars);
    FakeWriter w;
    handler(w, r);
    return w;
  }

  ScopedPublication clean;
  FilterDir dir{"20 permit 172.20.0.0/14 21 29\n10 permit 10.0.0.0/8 8 32\n",
                "5 permit fd00::/8 44 64\n"};
  std::shared_ptr<const Registry> registry;
  std::shared_ptr<const ROAJSON> doc;
};

TEST_F(FormatsTest, EachFormat) {
  // Read before the requests and about a week ahead, so no request of this test moves it and the
  // expected expires stays right.
  const std::string valid = std::to_string(doc->MetaData.Valid.load());
  auto rpki = [&](const char* asn, const char* prefix, int max) {
    return std::string("{\"asn\":") + asn + ",\"prefix\":\"" + prefix +
           "\",\"maxLength\":" + std::to_string(max) + ",\"ta\":\"KYVO\",\"expires\":" + valid +
           "}";
  };
  auto slurm = [&](const char* asn, const char* prefix, int max) {
    return std::string("{\"asn\":") + asn + ",\"prefix\":\"" + prefix +
           "\",\"maxPrefixLength\":" + std::to_string(max) + ",\"comment\":\"KYVO\"}";
  };
  struct Case {
    HandlerFn handler;
    std::string type;
    std::set<std::string> lines;
  } cases[] = {
      {roaOpenBGPDHandler,
       "text/plain",
       {"#", "# morvane ROA Generator", "# Last Updated: " + FormatFull(doc->Set->CTime),
        "# Commit: 0123abcd", "roa-set {", "\t172.20.0.0/24 maxlen 29 source-as 64512",
        "\t172.22.0.0/24 maxlen 26 source-as 64515", "\tfd00:1::/48 maxlen 64 source-as 64514",
        "\tfd00:3::/48 maxlen 64 source-as 64512", "}"}},
      {roaCSVHandler,
       "text/csv; charset=utf-8",
       {"ASN,IP Prefix,Max Length,Trust Anchor", "AS64512,172.20.0.0/24,29,KYVO",
        "AS64515,172.22.0.0/24,26,KYVO", "AS64514,fd00:1::/48,64,KYVO",
        "AS64512,fd00:3::/48,64,KYVO"}},
      {roaSlurmHandler,
       "application/json",
       {"{\"slurmVersion\":1,\"validationOutputFilters\":{\"prefixFilters\":[],"
        "\"bgpsecFilters\":[]},\"locallyAddedAssertions\":{\"prefixAssertions\":[",
        slurm("64512", "172.20.0.0/24", 29), slurm("64515", "172.22.0.0/24", 26),
        slurm("64514", "fd00:1::/48", 64), slurm("64512", "fd00:3::/48", 64),
        "],\"bgpsecAssertions\":[]}}"}},
      {roaRpkiClientHandler,
       "application/json",
       {"{\"metadata\":{\"buildtime\":\"\",\"generated\":0,\"vrps\":4,\"commit\":\"0123abcd\"},"
        "\"roas\":[",
        rpki("64512", "172.20.0.0/24", 29), rpki("64515", "172.22.0.0/24", 26),
        rpki("64514", "fd00:1::/48", 64), rpki("64512", "fd00:3::/48", 64), "]}"}},
  };
  for (const auto& c : cases) {
    auto w = get(c.handler);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(w.headers.Get("ETag").empty());
    EXPECT_EQ(w.body.back(), '\n');
    std::string body = w.body;
    // The two times differ from run to run, so they are checked here by value and then blanked to
    // match the table, which has an empty buildtime and a generated of 0.
    if (c.handler == roaRpkiClientHandler) {
      // The time of the last confirmation, in both forms (ConfirmedAt is tested on its own).
      auto meta = nlohmann::json::parse(body)["metadata"];
      const int64_t generated = meta["generated"];
      EXPECT_EQ(generated, doc->Set->CTime.UnixSeconds());
      std::tm tm{};
      std::time_t t = generated;
      gmtime_r(&t, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
      EXPECT_EQ(meta["buildtime"], text);
      // find() gives the first occurrence, and the metadata stands ahead of the entries, so only
      // the metadata changes.
      body.replace(body.find(text), std::strlen(text), "");
      body.replace(body.find(std::to_string(generated)), std::to_string(generated).size(), "0");
    }
    // lines() removes the commas between entries, so a missing or trailing comma would pass the
    // comparison below; the strict parser catches it here.
    if (c.type == "application/json") {
      EXPECT_TRUE(nlohmann::json::accept(w.body)) << w.body;
    }
    EXPECT_EQ(lines(body), c.lines) << w.body;
  }
}

// No entry has AS 1, so each answer is an empty list that must still be well formed: status 200,
// with the header or the closing brackets in place.
TEST_F(FormatsTest, EmptyLists) {
  struct Case {
    HandlerFn handler;
    std::string body;
  } cases[] = {
      {roaCSVHandler, "ASN,IP Prefix,Max Length,Trust Anchor\n"},
      {roaSlurmHandler,
       "{\"slurmVersion\":1,\"validationOutputFilters\":{\"prefixFilters\":[],\"bgpsecFilters\":[]"
       "},\"locallyAddedAssertions\":{\"prefixAssertions\":[],\"bgpsecAssertions\":[]}}\n"},
      {roaBirdHandler, FormatFull(doc->Set->CTime)},
  };
  for (const auto& c : cases) {
    auto w = get(c.handler, "asn=1", {{"birdv", "2"}, {"ipv", "46"}});
    EXPECT_EQ(w.status, 200);
    EXPECT_NE(w.body.find(c.body), std::string::npos) << w.body;
  }
  auto j = nlohmann::json::parse(get(roaRpkiClientHandler, "asn=1").body);
  EXPECT_EQ(j["roas"], nlohmann::json::array());
  EXPECT_EQ(j["metadata"]["vrps"], 0);
  j = nlohmann::json::parse(get(roaJSONHandler, "asn=1").body);
  EXPECT_EQ(j["roas"], nlohmann::json::array());
  EXPECT_EQ(j["metadata"]["counts"], 0);
  // The BIRD answer for an ipv of x serves as a bare header, and its length is cut from the
  // OpenBGPD answer. This works as long as both begin with headers of equal length.
  EXPECT_EQ(get(roaOpenBGPDHandler, "asn=1")
                .body.substr(get(roaBirdHandler, "", {{"birdv", "2"}, {"ipv", "x"}}).body.size()),
            "roa-set {\n}\n");
}

// The CSV rows that each query selects; the same entries for every format.
TEST_F(FormatsTest, Selections) {
  struct Case {
    std::string query;
    std::set<std::string> rows;
  } cases[] = {
      {"asn=AS64512", {"AS64512,172.20.0.0/24,29", "AS64512,fd00:3::/48,64"}},
      {"asn=64512", {"AS64512,172.20.0.0/24,29", "AS64512,fd00:3::/48,64"}},
      {"asn=as64515&asn=64514", {"AS64515,172.22.0.0/24,26", "AS64514,fd00:1::/48,64"}},
      {"asn=4242420001", {}},  // its entry is left out of the tables
      // An entry covering the prefix, or equal to it; with more-specifics those inside it too.
      {"prefix=172.20.0.128/25", {"AS64512,172.20.0.0/24,29"}},
      {"prefix=172.20.0.0/24", {"AS64512,172.20.0.0/24,29"}},
      {"prefix=172.20.0.0/16", {}},
      {"prefix=172.16.0.0/12&more-specifics",
       {"AS64512,172.20.0.0/24,29", "AS64515,172.22.0.0/24,26"}},
      {"prefix=FD00:0003::/48", {"AS64512,fd00:3::/48,64"}},
      {"prefix=fd00::/8&more-specifics", {"AS64514,fd00:1::/48,64", "AS64512,fd00:3::/48,64"}},
      {"prefix=fd00::/8&prefix=172.22.0.0/16&more-specifics",
       {"AS64515,172.22.0.0/24,26", "AS64514,fd00:1::/48,64", "AS64512,fd00:3::/48,64"}},
      {"asn=64512&prefix=fd00::/8&more-specifics", {"AS64512,fd00:3::/48,64"}},
      {"prefix=172.20.0.5/24", {"AS64512,172.20.0.0/24,29"}},  // the network of the text
      {"prefix=%3A%3Affff%3A172.20.0.0%2F120", {"AS64512,172.20.0.0/24,29"}},
  };
  for (const auto& c : cases) {
    auto w = get(roaCSVHandler, c.query);
    ASSERT_EQ(w.status, 200) << c.query << ": " << w.body;
    std::set<std::string> rows;
    for (const auto& l : lines(w.body))
      if (l.rfind("ASN,", 0) != 0) rows.insert(l.substr(0, l.rfind(',')));
    EXPECT_EQ(rows, c.rows) << c.query;
    // Every other format selects the same entries.
    EXPECT_EQ(nlohmann::json::parse(get(roaRpkiClientHandler, c.query).body)["roas"].size(),
              c.rows.size())
        << c.query;
    // Five header lines come before the entries, which take one line each.
    EXPECT_EQ(lineCount(get(roaBirdHandler, c.query, {{"birdv", "2"}, {"ipv", "46"}}).body),
              5 + c.rows.size())
        << c.query;
  }
}

// A filter that cannot be understood is refused by each format with the same message instead of
// being ignored, which would return the full list. An empty asn= is refused too. 4294967296 is
// 2^32, one more than a 32-bit AS number can hold.
TEST_F(FormatsTest, MalformedFilters) {
  struct Case {
    std::string query, message;
  } cases[] = {
      {"asn=x", "asn: not an AS number: x\n"},
      {"asn=", "asn: not an AS number: \n"},
      {"asn=AS4294967296", "asn: not an AS number: AS4294967296\n"},
      {"prefix=172.20.0.0", "prefix: not an address prefix: 172.20.0.0\n"},
      {"prefix=172.20.0.0/33", "prefix: not an address prefix: 172.20.0.0/33\n"},
      {"more-specifics", "more-specifics: needs a prefix\n"},
      {"asn=1&more-specifics", "more-specifics: needs a prefix\n"},
  };
  for (HandlerFn h : {roaJSONHandler, roaBirdHandler, roaOpenBGPDHandler, roaCSVHandler,
                      roaRpkiClientHandler, roaSlurmHandler}) {
    for (const auto& c : cases) {
      auto w = get(h, c.query, {{"birdv", "2"}, {"ipv", "4"}});
      EXPECT_EQ(w.status, 400) << c.query;
      EXPECT_EQ(w.body, c.message);
      EXPECT_FALSE(w.headers.Has("ETag"));
    }
  }
}

// A request without filters is answered as it always was, tag included; filters name their
// own answer.
TEST_F(FormatsTest, UnfilteredAnswersUnchanged) {
  for (HandlerFn h :
       {roaJSONHandler, roaBirdHandler, roaOpenBGPDHandler, roaCSVHandler, roaSlurmHandler}) {
    auto plain = get(h, "", {{"birdv", "2"}, {"ipv", "46"}});
    // Neither x nor asnx is a filter: names must match whole, and unknown ones change neither body
    // nor tag.
    auto other = get(h, "x=1&asnx=2", {{"birdv", "2"}, {"ipv", "46"}});
    auto filtered = get(h, "asn=64512", {{"birdv", "2"}, {"ipv", "46"}});
    auto filtered2 = get(h, "asn=64514", {{"birdv", "2"}, {"ipv", "46"}});
    EXPECT_EQ(other.body, plain.body);
    EXPECT_EQ(other.headers.Get("ETag"), plain.headers.Get("ETag"));
    EXPECT_GT(plain.sharedWrites, 0);  // the prepared bytes, not a copy
    // If two selections shared a tag, a client holding one could be told that the other is
    // unchanged.
    EXPECT_NE(filtered.headers.Get("ETag"), plain.headers.Get("ETag"));
    EXPECT_NE(filtered.headers.Get("ETag"), filtered2.headers.Get("ETag"));
    EXPECT_NE(filtered.body, plain.body);
  }
}

TEST_F(FormatsTest, RpkiClientEntriesExpireWithTheDocument) {
  auto expires = [&](const std::string& query) {
    std::set<uint32_t> out;
    // Held in a variable because the loop refers into it; before C++23 a temporary would be gone
    // by the first step.
    const auto j = nlohmann::json::parse(get(roaRpkiClientHandler, query).body);
    for (const auto& e : j["roas"]) out.insert(e["expires"].get<uint32_t>());
    return out;
  };
  const uint32_t first = doc->MetaData.Generated + 604800;
  EXPECT_EQ(expires(""), std::set<uint32_t>{first});
  // Near its end the validity moves a week ahead, for this request and the JSON document alike.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  // 41 is one second under the limit of 42 below which ExtendValid adds a week, and it stays under
  // if the clock ticks meanwhile.
  doc->MetaData.Valid.store(now + 41);
  EXPECT_EQ(expires(""), std::set<uint32_t>{now + 41 + 604800});
  EXPECT_EQ(doc->RpkiClient.load()->Expires, now + 41 + 604800);  // kept for later requests
  // The validity is now a week ahead, so the second request must not add another.
  EXPECT_EQ(expires(""), std::set<uint32_t>{now + 41 + 604800});
  EXPECT_EQ(nlohmann::json::parse(get(roaJSONHandler).body)["metadata"]["valid"],
            now + 41 + 604800);
  // Repeats the step with a filtered request, which must extend the shared validity just as well.
  doc->MetaData.Valid.store(now + 20);
  EXPECT_EQ(expires("asn=64512"), std::set<uint32_t>{now + 20 + 604800});
}

// generated and buildtime name the last time the set was known to be the registry's current one.
TEST_F(FormatsTest, ConfirmedAtTheLastSuccessfulRefresh) {
  // A hand-made set with the registry's commit and digest, so that it counts as compiled from that
  // registry. Its time is set back 30 hours to tell the compile time from the refresh time.
  auto set = std::make_shared<ROA>();
  set->Commit = registry->Commit;
  set->DataDigest = registry->DataDigest;
  set->CTime = WallTime::Now();
  set->CTime.wall -= std::chrono::hours(30);
  const int64_t compiled = set->CTime.UnixSeconds();
  PublishRegistry(registry);
  RecordRefresh("", false);
  const int64_t refreshed = LastRefresh()->lastSuccess.UnixSeconds();
  EXPECT_EQ(ConfirmedAt(*set), refreshed);
  RecordRefresh("git fetch failed", false);  // a failed refresh confirms nothing new
  EXPECT_EQ(ConfirmedAt(*set), refreshed);
  set->Commit = "another";  // a refresh loaded a registry this set was not compiled from
  EXPECT_EQ(ConfirmedAt(*set), compiled);
  // With no registry published there is nothing to confirm against, and the compile time is used.
  // It also leaves no registry behind for other tests.
  PublishRegistry(nullptr);
  EXPECT_EQ(ConfirmedAt(*set), compiled);
}

TEST(FormatsNotReadyTest, ServiceUnavailableBeforeTheFirstSet) {
  ScopedPublication clean;
  for (HandlerFn h : {roaOpenBGPDHandler, roaCSVHandler, roaRpkiClientHandler, roaSlurmHandler}) {
    http::Request r;
    // The filter is well formed, so the 503 comes from the missing set and not from the query.
    r.rawQuery = "asn=1";
    FakeWriter w;
    h(w, r);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, std::string(kROANotReady) + "\n");
  }
}

}  // namespace
}  // namespace morvane
