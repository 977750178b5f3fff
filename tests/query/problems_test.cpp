// /api/registry/problems on the problems fixture: the route before the type pattern, the
// answer, narrowing by maintainer, and its validators and gzip.
#include "query/problems.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/router.hpp"
#include "query/regapi.hpp"
#include "query/view.hpp"
#include "registry/loader.hpp"
#include "support/fake_writer.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using test::FakeWriter;

// Each test gets a new fixture object and so a new router, on which SetUp installs the routes
// once. The published view is process-wide, so TearDown withdraws it before another test runs.
class ProblemsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded by the first SetUp that runs and shared by the later ones; a new view over it is made
    // for each test.
    static const std::shared_ptr<const Registry> reg =
        LoadRegistry(test::FixturePath("problems") + "/data", "c0ffee");
    PublishRegistryView(std::make_shared<const RegistryView>(reg));
    InitRegistryAPI({&root.PathPrefix("/api").Subrouter()});
  }
  void TearDown() override { PublishRegistryView(nullptr); }

  // Sends a GET through the router, so the order of the routes counts, unlike a direct call of a
  // handler. The target is joined from its parts: the query "mnt-by=ALICE-MNT" gives
  // "/api/registry/problems?mnt-by=ALICE-MNT".
  FakeWriter get(const std::string& path, const std::string& query = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = path;
    r.rawQuery = query;
    r.target = path + (query.empty() ? "" : "?" + query);
    for (auto& [name, value] : headers) r.headers.Add(name, value);
    FakeWriter w;
    root.ServeHTTP(w, r);
    return w;
  }

  http::Router root;
};

// The objects of the listed problems, in order.
std::vector<std::string> objects(const FakeWriter& w) {
  std::vector<std::string> out;
  // Kept in a named variable because the loop below runs over a part of it. Being const, its
  // operator[] adds no missing key, so the body must have "problems".
  const nlohmann::json answer = nlohmann::json::parse(w.body);
  for (const auto& p : answer["problems"]) out.push_back(p["object"]);
  return out;
}

TEST_F(ProblemsApiTest, ListsEveryProblemBeforeTheTypePatternIsTried) {
  FakeWriter w = get("/api/registry/problems");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  const std::string start =
      R"j({"commit":"c0ffee","left_out":0,"problems":[)j"
      R"j({"attribute":"","detail":"short","object":"mntner/BOB-MNT","reason":"Short line detected"},)j"
      R"j({"attribute":"admin-c","detail":"GONE-KYVO","object":"mntner/BOB-MNT",)j"
      R"j("reason":"Link to object that does not exist"},)j";
  EXPECT_EQ(w.body.substr(0, start.size()), start);
  // Counts problems, not objects: BOB-MNT alone stands in the list twice, once for each of its two
  // problems.
  EXPECT_EQ(objects(w).size(), 10u);

  // The type named "problems" is reached through a pattern, and its objects as ever.
  EXPECT_EQ(get("/api/registry/*problems").body, R"j({"problems":["ONE"]})j");
  // With a second segment the path asks for an object, so here the exact name "problems" does
  // reach the type.
  EXPECT_EQ(get("/api/registry/problems/ONE", "raw").body,
            R"j({"problems/ONE":[["problems","ONE"],["mnt-by","REGISTRY-MNT"]]})j");
}

// Names match whole and without regard to case, so "BOB" finds nothing. An empty value narrows to
// nothing instead of lifting the filter, and a repeated parameter joins the results: 3 entries for
// BOB-MNT and 2 for REGISTRY-MNT make 5.
TEST_F(ProblemsApiTest, NarrowsToTheObjectsAMaintainerMaintains) {
  struct Case {
    std::string query;
    std::vector<std::string> objects;
  } cases[] = {
      // CAROL-KYVO's "alice-mnt" links nowhere, yet names the maintainer.
      {"mnt-by=ALICE-MNT",
       {"person/ALICE-KYVO", "person/CAROL-KYVO", "schema/BROKEN-SCHEMA", "schema/BROKEN-SCHEMA"}},
      {"mnt-by=bob-mnt", {"mntner/BOB-MNT", "mntner/BOB-MNT", "person/CAROL-KYVO"}},
      {"mnt-by=registry-mnt", {"schema/PERSON-SCHEMA", "schema/SLASH-SCHEMA"}},
      {"mnt-by=BOB-MNT&mnt-by=REGISTRY-MNT",
       {"mntner/BOB-MNT", "mntner/BOB-MNT", "person/CAROL-KYVO", "schema/PERSON-SCHEMA",
        "schema/SLASH-SCHEMA"}},
      {"mnt-by=BOB", {}},
      {"mnt-by=", {}},
  };
  for (const Case& c : cases) {
    FakeWriter w = get("/api/registry/problems", c.query);
    // Stops here on an error answer, since objects() would throw on a body that is not JSON.
    ASSERT_EQ(w.status, 200) << c.query;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(objects(w), c.objects) << c.query;
    EXPECT_EQ(nlohmann::json::parse(w.body)["commit"], "c0ffee");
  }
}

TEST_F(ProblemsApiTest, CarriesValidatorsAndGzip) {
  FakeWriter all = get("/api/registry/problems");
  FakeWriter alice = get("/api/registry/problems", "mnt-by=ALICE-MNT");
  const std::string tag(all.headers.Get("ETag"));
  // Two empty tags would compare equal below and prove nothing, so the test goes no further
  // without one.
  ASSERT_FALSE(tag.empty());
  // The narrowed answer is another body at the same path, so it needs a tag of its own.
  EXPECT_NE(alice.headers.Get("ETag"), tag);
  // The same maintainer in other letters is the same answer.
  EXPECT_EQ(get("/api/registry/problems", "mnt-by=alice-mnt").headers.Get("ETag"),
            alice.headers.Get("ETag"));
  EXPECT_EQ(get("/api/registry/problems", "", {{"If-None-Match", tag}}).status, 304);

  FakeWriter gz = get("/api/registry/problems", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  // Compared after unpacking: compression may change the bytes sent, but not the answer.
  EXPECT_EQ(test::Gunzip(gz.body), all.body);
}

}  // namespace
}  // namespace morvane
