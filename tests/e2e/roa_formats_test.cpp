// The ROA formats beside BIRD (/api/roa/openbgpd, csv, rpki-client.json, slurm) and the filters
// of every ROA format, on the wire, on the fixture registry tests/fixtures/roa.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::RunningServer;

// One server on the roa fixture serves the whole suite; release() hands it to the static pointer,
// which TearDownTestSuite deletes. The tests send raw requests so that they can set the headers
// themselves.
class RoaFormatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = test::StartServer("roa").release(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The extra headers go into the request as they are, so each must end in its own \r\n; without
  // it the line would run into Connection: close.
  static test::HttpResponse get(const std::string& target, const std::string& headers = "") {
    return test::RawRequest(server->port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                                              "Connection: close\r\n\r\n");
  }
  static inline RunningServer* server = nullptr;
};

// Every entry of the JSON document, and the CSV row it gives: none for the entries the BIRD
// tables leave out.
TEST_F(RoaFormatsTest, CsvAgainstTheJsonDocument) {
  // Leads from an entry's prefix, maximum length and asn to its CSV row, an empty text standing
  // for no row. Of the 16 entries 8 have one.
  const std::map<std::string, std::string> table = {
      {"172.20.0.0/24 29 AS4242420001", "AS4242420001,172.20.0.0/24,29,KYVO"},
      {"172.20.1.0/24 26 AS4242420001", "AS4242420001,172.20.1.0/24,26,KYVO"},
      {"172.20.1.0/24 26 AS4242420002", "AS4242420002,172.20.1.0/24,26,KYVO"},
      {"172.20.2.5/24 29 AS4242420003", ""},  // host bits
      {"172.20.3.0/24 22 AS4242420004", ""},  // maximum length below the prefix length
      {"172.20.4.0/24 29 AS4242420005", "AS4242420005,172.20.4.0/24,29,KYVO"},
      {"172.20.5.0/24 29 AS4242420006", "AS4242420006,172.20.5.0/24,29,KYVO"},
      {"172.20.7.0/24 29 AS4242420007", "AS4242420007,172.20.7.0/24,29,KYVO"},
      {"172.20.9.0/24 29 AS", ""},
      {"172.20.10.0/24 29 AS4242420008 # primary", ""},
      {"fd42:1::/48 48 AS4242420013", ""},  // an IPv6 prefix of a route object
      {"fd00:1::/48 64 AS4242420001", "AS4242420001,fd00:1::/48,64,KYVO"},
      {"fd00:2::/48 56 AS4242420002", "AS4242420002,fd00:2::/48,56,KYVO"},
      {"fd00:3::1/48 64 AS4242420003", ""},
      {"fd00:4::/48 64 A", ""},
      {"fd00:5::/48 64 AS99999999999", ""},
  };
  auto doc = nlohmann::json::parse(get("/api/roa/json").body);
  std::multiset<std::string> want;
  for (const auto& e : doc["roas"]) {
    std::string key = e["prefix"].get<std::string>() + " " +
                      std::to_string(e["maxLength"].get<int>()) + " " + e["asn"].get<std::string>();
    auto row = table.find(key);
    // An entry that the table does not know ends the test, so a new route in the fixture needs a
    // line there too.
    ASSERT_NE(row, table.end()) << key;
    if (!row->second.empty()) want.insert(row->second);
  }
  auto csv = get("/api/roa/csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  std::istringstream in(csv.body);
  std::string header;
  // Takes the header off the stream, so the loop below sees data rows only.
  std::getline(in, header);
  EXPECT_EQ(header, "ASN,IP Prefix,Max Length,Trust Anchor");
  std::multiset<std::string> got;
  for (std::string l; std::getline(in, l);) got.insert(l);
  EXPECT_EQ(got, want);
  // The rpki-client document and SLURM carry the same entries.
  auto rows = [](const nlohmann::json& list, const char* maxKey) {
    // Builds the CSV form of each entry, so that one expected set serves three formats. The asn is
    // a number here, and 4242420001 needs uint32_t, as it is over the 2147483647 that a signed
    // 32-bit integer holds. The trust anchor is added by hand, not read.
    std::multiset<std::string> out;
    for (const auto& e : list)
      out.insert("AS" + std::to_string(e["asn"].get<uint32_t>()) + "," +
                 e["prefix"].get<std::string>() + "," + std::to_string(e[maxKey].get<int>()) +
                 ",KYVO");
    return out;
  };
  auto rpki = nlohmann::json::parse(get("/api/roa/rpki-client.json").body);
  EXPECT_EQ(rows(rpki["roas"], "maxLength"), want);
  // Counts the 8 entries given, not the 16 of the JSON document.
  EXPECT_EQ(rpki["metadata"]["vrps"], want.size());
  EXPECT_EQ(rpki["metadata"]["generated"], doc["metadata"]["generated"]);
  for (const auto& e : rpki["roas"]) EXPECT_EQ(e["expires"], doc["metadata"]["valid"]);
  auto slurm = nlohmann::json::parse(get("/api/roa/slurm").body);
  EXPECT_EQ(rows(slurm["locallyAddedAssertions"]["prefixAssertions"], "maxPrefixLength"), want);
}

// Each format, whole and filtered: gzip that inflates to the plain answer, and 304 for the tag
// it gave.
TEST_F(RoaFormatsTest, ValidatorsAndGzip) {
  for (std::string path :
       {"/api/roa/openbgpd", "/api/roa/csv", "/api/roa/rpki-client.json", "/api/roa/slurm",
        "/api/roa/csv?asn=AS4242420001", "/api/roa/json?prefix=172.20.0.0/16&more-specifics",
        "/api/roa/bird/2/4?asn=4242420002"}) {
    // Asks without Accept-Encoding, which gives the plain body that the inflated one is held
    // against.
    auto plain = get(path);
    ASSERT_EQ(plain.status, 200) << path;
    EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding") << path;
    const std::string etag = plain.Header("ETag");
    ASSERT_FALSE(etag.empty()) << path;
    // identity;q=0 rules out an uncompressed answer. The tag is the same as that of the plain one,
    // so a client can confirm either form with it.
    auto gz = get(path, "Accept-Encoding: gzip, identity;q=0\r\n");
    EXPECT_EQ(gz.Header("Content-Encoding"), "gzip") << path;
    EXPECT_EQ(gz.Header("ETag"), etag) << path;
    EXPECT_EQ(test::Gunzip(gz.body), plain.body) << path;
    auto again = get(path, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(again.status, 304) << path;
    EXPECT_TRUE(again.body.empty()) << path;
  }
  EXPECT_NE(get("/api/roa/csv?asn=AS4242420001").Header("ETag"),
            get("/api/roa/csv").Header("ETag"));
  // x is no filter: the document begins just as it does without it.
  EXPECT_EQ(get("/api/roa/json?x=1").body.substr(0, 40), get("/api/roa/json").body.substr(0, 40));
}

TEST_F(RoaFormatsTest, Filters) {
  struct Case {
    std::string target;
    int status;
    size_t rows;  // CSV rows without the header
  } cases[] = {
      {"/api/roa/csv?asn=AS4242420001", 200, 3},
      {"/api/roa/csv?asn=4242420001&asn=4242420002", 200, 5},
      {"/api/roa/csv?prefix=172.20.1.0/25", 200, 2},
      {"/api/roa/csv?prefix=172.20.0.0/16", 200, 0},
      {"/api/roa/csv?prefix=172.20.0.0/16&more-specifics", 200, 6},
      {"/api/roa/csv?prefix=fd00::/8&more-specifics&asn=AS4242420002", 200, 1},
      {"/api/roa/csv?asn=AS-KYVO", 400, 0},
      {"/api/roa/csv?prefix=fd00::", 400, 0},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // A refused request has no CSV rows to count.
    if (c.status != 200) continue;
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1 + c.rows) << c.target;
  }
}

}  // namespace
}  // namespace morvane
