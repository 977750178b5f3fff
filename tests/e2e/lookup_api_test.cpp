// The look-up endpoints and /api/whois of the real binary on fixture registries, on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::Get;

// Compares the answers of the look-up, ROA validity and whois endpoints with literals worked out
// from small fixture registries. The suite starts two servers once, and the tests share them
// through static pointers; they only send them GET requests, so the order of the tests does not
// matter. JSON answers of the "lookup" server mostly pass through json(), which checks status,
// type and form before handing back the parsed document, and names() then reduces its lists to
// something comparable. The tests that need another registry or other options start servers of
// their own.
class LookupApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() takes the server out of its owning pointer so that it outlives this function; from
    // here on the suite owns it and TearDownTestSuite must delete it.
    lookup = test::StartServer("lookup").release();
    roa = test::StartServer("roa").release();
  }
  static void TearDownTestSuite() {
    delete lookup;
    delete roa;
  }
  // Checks with EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value. A wrong status is therefore recorded and the body is parsed all the same; a body that
  // is not JSON throws, which fails the running test.
  static nlohmann::json json(const std::string& path, int status = 200) {
    auto r = Get(lookup->port, path);
    EXPECT_EQ(r.status, status) << path << "\n" << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << path;
    // ordered_json keeps the members in the order they were sent, so the dump equals the body just
    // when the server wrote compact JSON: a body of {"b": 1} would come back as {"b":1} and fail.
    // The plain json type sorts its keys and would report a difference for unsorted members.
    EXPECT_EQ(r.body, nlohmann::ordered_json::parse(r.body).dump()) << path;
    return nlohmann::json::parse(r.body);
  }
  // Keeps the order of the list, so a comparison with the result also checks the order in which
  // the server sent the entries. Each entry must have a string "name".
  static std::vector<std::string> names(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"]);
    return out;
  }

  static inline test::RunningServer* lookup = nullptr;
  static inline test::RunningServer* roa = nullptr;
};

// Ends in an empty line, and stands before object answers and % errors alike. The answers to
// queries that start with "!" come without it.
const std::string kBanner = "% This is the KYVO registry's whois service.\n\n";

TEST_F(LookupApiTest, WhoisOverHttp) {
  struct Case {
    // Pasted into the URL as it stands, so it is already percent-encoded: %20 is a space, %21 is
    // "!", %2C a comma and %00 a NUL byte.
    std::string query;
    int status;
    // The number after "A" counts the data with its line feed: two prefixes of 13 characters and a
    // space make 27, plus one is A28; three AS numbers of 12 characters and two spaces make 38,
    // plus one is A39.
    std::string body;  // the whole body, or its start when it ends in "..."
  } cases[] = {
      {"AS4242420003", 200,
       kBanner + "aut-num:            AS4242420003\nas-name:            THREE\n"
                 "mnt-by:             KYVO-MNT\nsource:             KYVO\n\n"},
      {"-T%20route%20172.20.1.7", 200, kBanner + "route:              172.20.1.0/24\n..."},
      {"as-nope", 404, kBanner + "%ERROR:101: no entries found\n\n"},
      {"-z+x", 400, kBanner + "%ERROR:111: invalid option supplied: -z\n\n"},
      {"%21gas4242420001", 200, "A28\n172.20.0.0/16 172.20.1.5/32\nC\n"},
      {"%21iAS-NOPE", 404, "D\n"},
      // Answered off the event loop.
      {"-i%20mnt-by%20-T%20aut-num%20alpha-mnt", 200,
       kBanner + "aut-num:            AS4242420001\n..."},
      {"%21iAS-ALPHA%2C1", 200, "A39\nAS4242420001 AS4242420002 AS4242420003\nC\n"},
      {"%21x", 400, "F unrecognised command: !x\n"},
      {"AS%00", 400, kBanner + "%ERROR:108: bad character in input\n\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(lookup->port, "/api/whois?q=" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // Errors are plain text too, so a client can show the body whatever the status.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.query;
    // Only a found answer names the data it was made from: the others are not to be kept.
    EXPECT_EQ(r.HasHeader("ETag"), c.status == 200) << c.query;
    // Cuts the three dots off and compares the start alone, for answers that go on with attributes
    // or objects the case does not spell out.
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 3))) << c.query << "\n"
                                                                           << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
  // The query must be given exactly once and must not be empty.
  for (std::string bad : {"/api/whois", "/api/whois?q=", "/api/whois?q=a&q=b"})
    EXPECT_EQ(Get(lookup->port, bad).status, 400) << bad;
}

TEST_F(LookupApiTest, AddressLookUps) {
  auto a = json("/api/lookup/address/172.20.1.7");
  // A bare address is looked up as the prefix that holds just itself, /32 for IPv4.
  EXPECT_EQ(a["query"], "172.20.1.7/32");
  EXPECT_EQ(a["types"].size(), 2u);  // inetnum and route: the address's family
  // The longest prefix that covers the query. Object names write the slash of a prefix as an
  // underscore.
  EXPECT_EQ(names(a["types"]["inetnum"]["mostSpecific"]),
            std::vector<std::string>{"172.20.1.0_24"});
  // The remaining covering prefixes, from the longest to the shortest; the most specific one is
  // not repeated here.
  EXPECT_EQ(names(a["types"]["inetnum"]["lessSpecific"]),
            (std::vector<std::string>{"172.20.0.0_16", "0.0.0.0_0"}));
  EXPECT_TRUE(a["types"]["inetnum"]["moreSpecific"].empty());
  // "path" uses the object's name, with the underscore, while "prefix" is the same network in its
  // usual notation.
  EXPECT_EQ(a["types"]["route"]["mostSpecific"][0]["path"], "route/172.20.1.0_24");
  EXPECT_EQ(a["types"]["route"]["mostSpecific"][0]["prefix"], "172.20.1.0/24");

  auto p = json("/api/lookup/address/172.20.0.0/16");
  // An object for exactly the queried prefix is itself the most specific one, and the two /24
  // networks inside the /16 are listed as more specific.
  EXPECT_EQ(names(p["types"]["inetnum"]["mostSpecific"]),
            std::vector<std::string>{"172.20.0.0_16"});
  EXPECT_EQ(names(p["types"]["inetnum"]["moreSpecific"]),
            (std::vector<std::string>{"172.20.1.0_24", "172.20.2.0_24"}));

  auto v6 = json("/api/lookup/address/fd00:1::1");
  // The IPv6 address becomes a /128 in the same way, and it has an inet6num of exactly that size.
  EXPECT_EQ(names(v6["types"]["inet6num"]["mostSpecific"]),
            std::vector<std::string>{"fd00:1::1_128"});
  EXPECT_EQ(names(v6["types"]["route6"]["lessSpecific"]), std::vector<std::string>{"fd00:1::_48"});

  // Text that is no address and lengths beyond 32 or 128 bits are bad requests, not look-ups that
  // found nothing.
  for (std::string bad : {"/api/lookup/address/nope", "/api/lookup/address/172.20.0.0/33",
                          "/api/lookup/address/fd00::/129"})
    EXPECT_EQ(Get(lookup->port, bad).status, 400) << bad;
}

TEST_F(LookupApiTest, OriginsSetsAndMembership) {
  auto o = json("/api/lookup/origin/as4242420001");
  // The number was asked for in lower case and comes back in its canonical form.
  EXPECT_EQ(o["asn"], "AS4242420001");
  // The same two prefixes, in the same order, as the "!g" query for this AS number gets over
  // /api/whois.
  EXPECT_EQ(names(o["route"]), (std::vector<std::string>{"172.20.0.0_16", "172.20.1.5_32"}));
  EXPECT_EQ(names(o["route6"]), std::vector<std::string>{"fd00:1::_48"});
  // A set name is no AS number, so this is a malformed request although AS-ALPHA exists.
  EXPECT_EQ(Get(lookup->port, "/api/lookup/origin/AS-ALPHA").status, 400);

  auto one = json("/api/lookup/members/AS-ALPHA");
  EXPECT_FALSE(one["recursive"]);
  // Without "recursive" a nested set such as AS-BETA stays a member of its own and is not
  // expanded. The list is not sorted by name.
  EXPECT_EQ(names(one["members"]),
            (std::vector<std::string>{"AS4242420002", "AS-BETA", "AS4242420001"}));
  EXPECT_EQ(one["members"][1]["path"], "as-set/AS-BETA");
  auto all = json("/api/lookup/members/AS-GAMMA?recursive");
  // The expansion leaves AS numbers alone: the sets on the way are not members any more, and an AS
  // number reached by several ways would appear once in this list.
  EXPECT_EQ(names(all["members"]), (std::vector<std::string>{"AS4242420001", "AS4242420002",
                                                             "AS4242420003", "AS4242420004"}));
  // A set that is named as a member but has no object does not fail the expansion; it is reported
  // by name. The set asked for must exist, or the answer is 404 as for AS-NOPE below.
  EXPECT_EQ(all["missing"], nlohmann::json::array({"AS-MISSING"}));
  EXPECT_EQ(all["sets"].size(), 3u);
  EXPECT_FALSE(all["depthExceeded"]);
  EXPECT_EQ(Get(lookup->port, "/api/lookup/members/AS-NOPE").status, 404);

  auto sets = json("/api/lookup/sets/AS4242420003");
  std::vector<std::string> paths;
  for (const auto& s : sets["sets"]) paths.push_back(s["path"]);
  // Just the sets that hold the number directly. AS-ALPHA has AS-BETA as a member and so contains
  // AS4242420003 when expanded, yet it is not listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"as-set/AS-BETA", "as-set/AS-GAMMA"}));
  // By member-of, admitted through mbrs-by-ref.
  EXPECT_EQ(json("/api/lookup/sets/AS4242420001")["sets"][0]["path"], "as-set/AS-ALPHA");
  // An AS number in no set is a valid question with an empty answer: json() expects 200 here, not
  // 404.
  EXPECT_TRUE(json("/api/lookup/sets/AS4242420009")["sets"].empty());
}

TEST_F(LookupApiTest, RoaValidity) {
  struct Case {
    std::string asn, prefix, state;
    // JSON null unless the state is "invalid". "length" means that a covering entry has the right
    // origin but the prefix is longer than it allows; "origin" means that no covering entry has
    // this origin.
    nlohmann::json reason;
    size_t covering;
  } cases[] = {
      {"AS4242420001", "172.20.0.0/24", "valid", nullptr, 1},
      {"4242420001", "172.20.0.0/29", "valid", nullptr, 1},
      {"AS4242420001", "172.20.0.0/30", "invalid", "length", 1},
      {"AS4242420002", "172.20.0.0/24", "invalid", "origin", 1},
      {"AS4242420002", "172.20.1.0/26", "valid", nullptr, 2},
      // An entry with host bits set is left out, as in the BIRD tables.
      {"AS4242420003", "172.20.2.0/24", "not-found", nullptr, 0},
      {"AS4242420001", "192.0.2.0/24", "not-found", nullptr, 0},
      {"AS4242420001", "fd00:1::/56", "valid", nullptr, 1},
      {"AS4242420002", "fd00:1::/48", "invalid", "origin", 1},
  };
  for (const auto& c : cases) {
    // The slash of the prefix is not encoded, so address and length are two segments of the path.
    // The AS number may come with or without its "AS".
    std::string path = "/api/roa/validity/" + c.asn + "/" + c.prefix;
    auto r = Get(roa->port, path);
    // Stops here on a failure, since the body of an error need not be the JSON document read
    // below.
    ASSERT_EQ(r.status, 200) << path << "\n" << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["state"], c.state) << path;
    EXPECT_EQ(j["reason"], c.reason) << path;
    EXPECT_EQ(j["covering"].size(), c.covering) << path;
  }
  auto j =
      nlohmann::json::parse(Get(roa->port, "/api/roa/validity/AS4242420002/172.20.0.0/30").body);
  // This query fails on both counts: the origin is another one, and /30 is longer than the maximum
  // of 29. "origin" is reported, because "length" presupposes a matching origin. Comparing parsed
  // documents ignores the order of the members.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"asn":"AS4242420002","prefix":"172.20.0.0/30",
      "state":"invalid","reason":"origin",
      "covering":[{"prefix":"172.20.0.0/24","maxLength":29,"asn":"AS4242420001"}]})"));
  // Segments that are there but do not parse give 400.
  for (std::string bad : {"/api/roa/validity/ASX/172.20.0.0/24",
                          "/api/roa/validity/AS1/172.20.0.0/33", "/api/roa/validity/AS1/nope/24"})
    EXPECT_EQ(Get(roa->port, bad).status, 400) << bad;
  // The ROA endpoints that were there answer as before.
  EXPECT_EQ(Get(roa->port, "/api/roa/json").status, 200);
  // Without the length the path has a segment too few and answers 404, unlike a bad value in a
  // complete path.
  EXPECT_EQ(Get(roa->port, "/api/roa/validity/AS1/172.20.0.0").status, 404);
}

TEST_F(LookupApiTest, ExcludedRoaEntriesAndReferences) {
  // The entries of the JSON document that the BIRD tables leave out, each with its reason.
  auto r = Get(roa->port, "/api/roa/excluded");
  ASSERT_EQ(r.status, 200);
  auto excluded = nlohmann::json::parse(r.body);
  // A multiset, so that the order of the entries does not matter but an entry listed twice would
  // be noticed.
  std::multiset<std::string> got;
  for (const auto& e : excluded) {
    got.insert(e["prefix"].get<std::string>() + " " + e["asn"].get<std::string>());
    EXPECT_FALSE(e["reason"].get<std::string>().empty());
  }
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "172.20.2.5/24 AS4242420003", "172.20.3.0/24 AS4242420004", "172.20.9.0/24 AS",
                     "172.20.10.0/24 AS4242420008 # primary", "fd42:1::/48 AS4242420013",
                     "fd00:3::1/48 AS4242420003", "fd00:4::/48 A", "fd00:5::/48 AS99999999999"}));
  for (const auto& e : excluded)
    if (e["prefix"] == "172.20.2.5/24") {
      EXPECT_EQ(e["reason"], "prefix has host bits set");
    }

  auto refs = json("/api/lookup/references/mntner/ALPHA-MNT");
  std::map<std::string, std::string> attrs;
  // Kept as JSON text, so that one string comparison checks both the attribute names and their
  // number.
  for (const auto& e : refs["references"]) attrs[e["path"]] = e["attributes"].dump();
  // A path that was not reported yields an empty string from the map, which fails the comparison
  // instead of ending the test.
  EXPECT_EQ(attrs["aut-num/AS4242420001"], R"(["mnt-by"])");
  // Its own name line names it, but is no reference.
  EXPECT_EQ(attrs["mntner/ALPHA-MNT"], R"(["mnt-by"])");
  EXPECT_EQ(attrs["route6/fd00:1::_48"], R"(["mnt-by"])");
  EXPECT_EQ(Get(lookup->port, "/api/lookup/references/mntner/NOPE-MNT").status, 404);
}

// Answers made on a worker (a recursive expansion, an inverse query) carry their validators
// and gzip as the others do, and what selects the answer (recursive, the query) selects the
// tag.
TEST_F(LookupApiTest, DeferredAnswersCarryValidatorsAndGzip) {
  // The first two differ in "recursive" alone and the last two in the type filter alone, so a tag
  // that left out either would show up as a duplicate.
  const std::string paths[] = {"/api/lookup/members/AS-GAMMA?recursive",
                               "/api/lookup/members/AS-GAMMA",
                               "/api/whois?q=-i%20mnt-by%20-T%20aut-num%20alpha-mnt",
                               "/api/whois?q=-i%20mnt-by%20alpha-mnt"};
  std::set<std::string> etags;
  for (const std::string& path : paths)
    etags.insert(test::ExpectValidatorsAndGzip(lookup->port, path));
  // The set drops equal tags, so fewer than four here means that two different answers share one.
  EXPECT_EQ(etags.size(), std::size(paths));
}

// The references of every object of the bundled sample registry are its back-links, each with
// the attributes that were linked to it (display value "[raw](path)"), and nothing that merely
// reads like its name; names are found without regard to case, as by every look-up.
TEST_F(LookupApiTest, ReferencesAreTheBackLinksOfTheSample) {
  auto sample = test::StartServer("../../examples/registry");
  // On a failure the error is recorded and an empty object returned, so that the remaining objects
  // are still checked.
  auto get = [&](const std::string& path) {
    auto r = Get(sample->port, path);
    EXPECT_EQ(r.status, 200) << path << "\n" << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json::object();
  };
  // Two views of the same objects: this one has the rendered attributes and the back-links, the
  // raw one has plain key and value pairs. linked() relies on both listing an object's attributes
  // in the same order.
  const auto shown = get("/api/registry/*/*");
  const auto raw = get("/api/registry/*/*?raw");
  // With few or no objects the loop below would pass without having compared anything.
  ASSERT_GT(shown.size(), 50u);
  using References = std::map<std::string, std::vector<std::string>>;
  // The attributes of `from` whose value is rendered as a link to `to`, each key once and in order
  // of first appearance. A raw mnt-by of KYVO-MNT counts for mntner/KYVO-MNT when it is displayed
  // as "[KYVO-MNT](mntner/KYVO-MNT)"; text that merely contains the name does not.
  auto linked = [&](const std::string& from, const std::string& to) {
    std::vector<std::string> keys;
    const auto& values = raw[from];
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string key = values[i][0], plain = values[i][1];
      const std::string display = shown[from]["Attributes"][i][1];
      if (display == "[" + plain + "](" + to + ")" &&
          std::find(keys.begin(), keys.end(), key) == keys.end())
        keys.push_back(key);
    }
    return keys;
  };
  References fennlab, kyvoMnt;
  for (const auto& [path, object] : shown.items()) {
    const size_t slash = path.find('/');
    auto refs = get("/api/lookup/references/" + path);
    EXPECT_EQ(refs["path"], path);
    References got, want;
    for (const auto& r : refs["references"]) {
      got[r["path"]] = r["attributes"].get<std::vector<std::string>>();
      EXPECT_EQ(r["type"].get<std::string>() + "/" + r["name"].get<std::string>(), r["path"]);
    }
    for (const std::string from : object["Backlinks"]) {
      want[from] = linked(from, path);
      // A back-link without a linking attribute would mean that the two views disagree, and the
      // comparison below would then prove little.
      EXPECT_FALSE(want[from].empty()) << from << " -> " << path;
    }
    // Whole maps are compared, so a missing reference, a surplus one and a wrong attribute list
    // each fail.
    EXPECT_EQ(got, want) << path;
    // The same object whatever the letter case of its name (schema objects, which no look-up
    // finds by name, only by their exact path).
    std::string lower = path;
    // Starts after the slash, so the type keeps its case and only the name changes. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (size_t i = slash + 1; i < lower.size(); ++i)
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    if (path.substr(0, slash) != "schema") {
      EXPECT_EQ(get("/api/lookup/references/" + lower)["path"], path);
    }
    // Kept for the two explicit checks after the loop. If either object were missing, its map
    // would stay empty and the check would fail.
    if (path == "as-set/AS-FENNLAB") fennlab = got;
    if (path == "mntner/KYVO-MNT") kyvoMnt = got;
  }
  // An export policy that names the set, and the maintainer's own name line, are no references.
  EXPECT_EQ(fennlab["aut-num/AS4242420002"], std::vector<std::string>{"member-of"});
  EXPECT_EQ(kyvoMnt["mntner/KYVO-MNT"], std::vector<std::string>{"mnt-by"});
}

// The whois service is off unless asked for; an address it cannot listen on ends the start-up.
TEST_F(LookupApiTest, WhoisServiceOption) {
  // The shared server was started without a whois address.
  for (const auto& e : lookup->proc->Log()) EXPECT_NE(e.Get("msg"), "whois service started");
  test::TempDir dir;
  test::MakeGitRegistry("lookup", dir.path() + "/registry");
  int busy = lookup->port;  // taken by the other server's HTTP listener
  // Its HTTP listener gets a free port from the system, so the whois address is the one that
  // collides.
  test::ServerProcess p({"--RegDir", dir.path() + "/registry", "--StaticRoot=", "--BindAddress",
                         "127.0.0.1:0", "--WhoisAddress", "127.0.0.1:" + std::to_string(busy)});
  EXPECT_EQ(p.Wait(), 1);
  // Stays false when the message is never logged, so a process that ended with 1 for another
  // reason fails the test too.
  bool fatal = false;
  for (const auto& e : p.Log()) {
    if (e.Get("msg") != "Unable to start whois service") continue;
    fatal = e.Get("level") == "fatal";
    EXPECT_NE(e.Get("error").find("bind"), std::string::npos) << e.raw;
  }
  EXPECT_TRUE(fatal) << p.Stderr();
  auto ok = test::StartServer("lookup", {"-w", "127.0.0.1:0"});
  ASSERT_TRUE(ok->proc->WaitForLog("whois service started"));
  int port = 0;
  // Port 0 lets the system choose, so the log is where the real port can be learnt.
  for (const auto& e : ok->proc->Log())
    if (e.Get("msg") == "whois service started") port = std::stoi(e.Get("port"));
  ASSERT_GT(port, 0);
  // One line ended by CR LF, as the whois protocol has it, and in lower case to show that the name
  // is matched regardless of case.
  auto answer = test::RawRequest(port, "as4242420003\r\n");
  EXPECT_NE(answer.raw.find("aut-num:            AS4242420003\n"), std::string::npos) << answer.raw;
}

}  // namespace
}  // namespace morvane
