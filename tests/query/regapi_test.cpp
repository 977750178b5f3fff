/*
 * Checks the registry API's answers to the byte: the JSON of found types, objects, keys and
 * attributes, and the plain text of failed queries. Most tests publish a registry view and call a
 * handler directly with the variables a route would have bound; the last two go through
 * InitRegistryAPI, to check the routes and the refusal of wrong parameters. The published view is
 * state shared by the whole process, so tests that swap it depend on the order of publishing and
 * calling, and the fixture clears it afterwards. One test swaps it while other threads are
 * reading.
 */
#include "query/regapi.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http/router.hpp"
#include "query/view.hpp"
#include "support/fake_writer.hpp"
#include "support/registry_builder.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using test::FakeWriter;
using namespace std::string_literals;

// Publishes the query view of `reg`, as the "RegistryUpdate" listener does; none for an empty
// `reg`, as before the first load.
void publish(std::shared_ptr<const Registry> reg) {
  PublishRegistryView(reg ? std::make_shared<const RegistryView>(std::move(reg)) : nullptr);
}

// The handlers read the published view; every test here publishes the fixture's.
class RegApiTest : public ::testing::Test {
 protected:
  // Published anew for each test, since several tests below replace the view and leave another one
  // behind.
  void SetUp() override { publish(test::FixtureRegistry("query")); }
  void TearDown() override { publish(nullptr); }

  // Calls a handler without a router, so `vars` can hold what a path would have to escape, such as
  // a zero byte. The request has no path: the handlers under test must answer from the variables
  // and the query alone.
  static FakeWriter call(http::Handler h, std::vector<std::pair<std::string, std::string>> vars,
                         std::string query = "") {
    http::Request r;
    r.method = "GET";
    r.rawQuery = std::move(query);
    r.vars = std::move(vars);
    FakeWriter w;
    h(w, r);
    return w;
  }
};

// Compares the body as text, not as parsed JSON, so the order of keys, the spacing and the escapes
// count too. `what` names the case in a failure, as the checks are shared by many.
void expectJSON(const FakeWriter& w, const std::string& body, const std::string& what) {
  EXPECT_EQ(w.status, 200) << what;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << what;
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(w.body, body) << what;
}

TEST_F(RegApiTest, AnswersByteForByte) {
  // The default form of the object, where a value that names another object is written as a link,
  // "[name](type/name)". The raw form of the same object, further down, has the bare values in a
  // plain list and no backlinks.
  const std::string route = R"j("route/172.20.0.0_16":{"Attributes":[["route","172.20.0.0/16"],)j"
                            R"j(["origin","[AS4242420001](aut-num/AS4242420001)"],)j"
                            R"j(["mnt-by","[EXAMPLE-MNT](mntner/EXAMPLE-MNT)"]],"Backlinks":[]})j";
  struct Case {
    http::Handler h;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string query, body;
  } cases[] = {
      {regRootHandler,
       {},
       "",
       R"j({".meta":1,"as-set":2,"aut-num":2,"empty-type":0,"inetnum":2,"mntner":2,"person":3,)j"
       R"j("route":1,"schema":9})j"},
      {regMetaHandler, {}, "", R"j({"Commit":"0123456789abcdef0123456789abcdef01234567"})j"},
      {regTypeHandler,
       {{"type", "person"}},
       "",
       R"j({"person":["ALICE-KYVO","BORIS-KYVO","EMPTY-KYVO"]})j"},
      {regTypeHandler,
       {{"type", "*num"}},
       "",
       R"j({"aut-num":["AS4242420001","AS4242420002"],"inetnum":["10.0.0.0_8","172.20.0.0_16"]})j"},
      {regTypeHandler, {{"type", "empty-type"}}, "", R"j({"empty-type":[]})j"},
      {regObjectHandler, {{"type", "route"}, {"object", "172.20.0.0_16"}}, "", "{" + route + "}"},
      {regObjectHandler,
       {{"type", "route"}, {"object", "172.20.0.0_16"}},
       "raw",
       R"j({"route/172.20.0.0_16":[["route","172.20.0.0/16"],["origin","AS4242420001"],)j"
       R"j(["mnt-by","EXAMPLE-MNT"]]})j"},
      {regObjectHandler,
       {{"type", "*"}, {"object", "172.20.0.0_16"}},
       "raw",
       R"j({"inetnum/172.20.0.0_16":[["inetnum","172.20.0.0 - 172.20.255.255"],)j"
       R"j(["cidr","172.20.0.0/16"],["netname","KYVO-NET"],["remarks","line one\nline two"],)j"
       R"j(["admin-c","ALICE-KYVO"],["mnt-by","EXAMPLE-MNT"]],)j"
       R"j("route/172.20.0.0_16":[["route","172.20.0.0/16"],["origin","AS4242420001"],)j"
       R"j(["mnt-by","EXAMPLE-MNT"]]})j"},
      {regObjectHandler,
       {{"type", "person"}, {"object", "EMPTY-KYVO"}},
       "",
       R"j({"person/EMPTY-KYVO":{"Attributes":[],"Backlinks":[]}})j"},
      {regObjectHandler,
       {{"type", "person"}, {"object", "EMPTY-KYVO"}},
       "raw",
       R"j({"person/EMPTY-KYVO":[]})j"},
      {regObjectHandler,
       {{"type", "aut-num"}, {"object", "AS4242420001"}},
       "",
       R"j({"aut-num/AS4242420001":{"Attributes":[["aut-num","AS4242420001"],)j"
       R"j(["as-name","ALICE-AS"],["admin-c","[ALICE-KYVO](person/ALICE-KYVO)"],)j"
       R"j(["mnt-by","[EXAMPLE-MNT](mntner/EXAMPLE-MNT)"]],"Backlinks":["route/172.20.0.0_16"]}})j"},
      {regKeyHandler,
       {{"type", "aut-num"}, {"object", "AS4242420002"}, {"key", "remarks"}},
       "",
       R"j({"aut-num/AS4242420002":{"remarks":["a*b","\u003cscript\u003e\u0026"]}})j"},
      {regKeyHandler,
       {{"type", "person"}, {"object", "ALICE-KYVO"}, {"key", "*"}},
       "raw",
       R"j({"person/ALICE-KYVO":{"mnt-by":["EXAMPLE-MNT"],"nic-hdl":["ALICE-KYVO"],)j"
       R"j("person":["Alice Äpfelbaum"],"remarks":["first remark","second remark","third remark"]}})j"},
      {regKeyHandler,
       {{"type", "person"}, {"object", "BORIS-KYVO"}, {"key", "remarks"}},
       "raw",
       "{\"person/BORIS-KYVO\":{\"remarks\":[\"broken \xEF\xBF\xBD\xEF\xBF\xBD bytes "
       "\xEF\xBF\xBD\xEF\xBF\xBD end\"]}}"},
      {regAttributeHandler,
       {{"type", "*"}, {"object", "*"}, {"key", "origin"}, {"attribute", "*4242420001"}},
       "",
       R"j({"route/172.20.0.0_16":{"origin":["[AS4242420001](aut-num/AS4242420001)"]}})j"},
      {regAttributeHandler,
       {{"type", "*"}, {"object", "*"}, {"key", "*"}, {"attribute", "*4242420001"}},
       "raw",
       R"j({"as-set/AS*KYVO":{"members":["AS4242420001"]},)j"
       R"j("aut-num/AS4242420001":{"aut-num":["AS4242420001"]},)j"
       R"j("route/172.20.0.0_16":{"origin":["AS4242420001"]}})j"},
  };
  for (const auto& c : cases) {
    std::string what;
    // Joins the variables into a path for the failure message, such as "/person/EMPTY-KYVO"
    // followed by "?raw".
    for (const auto& [k, v] : c.vars) what += "/" + v;
    expectJSON(call(c.h, c.vars, c.query), c.body, what + "?" + c.query);
  }
}

// The value of the parameter does not count, so "raw=false" still turns the raw form on, while the
// name must match in full and in case.
TEST_F(RegApiTest, RawModeNeedsAParameterNamedExactlyRaw) {
  struct Case {
    std::string query;
    bool raw;
  } cases[] = {{"raw", true},     {"raw=", true},   {"raw=0", true},  {"raw=false", true},
               {"a=1&raw", true}, {"", false},      {"RAW", false},   {"Raw=1", false},
               {"rawx", false},   {"x=raw", false}, {"draw=1", false}};
  for (const auto& c : cases) {
    auto w = call(regObjectHandler, {{"type", "route"}, {"object", "172.20.0.0_16"}}, c.query);
    auto j = nlohmann::json::parse(w.body);
    // The shape tells the forms apart: raw gives the object as an array of pairs, the default as a
    // JSON object with "Attributes" and "Backlinks".
    EXPECT_EQ(j["route/172.20.0.0_16"].is_array(), c.raw) << c.query;
  }
}

TEST_F(RegApiTest, FailedQueriesAnswerPlainText404) {
  // A pattern of 4001 characters that matches nothing; the message must repeat it uncut.
  std::string longPattern = "*" + std::string(4000, 'z');
  struct Case {
    http::Handler h;
    std::vector<std::pair<std::string, std::string>> vars;
    // A std::string, so that a message with a zero byte inside is compared to its end. The last
    // case asks for "*aut-num/", which occurs in the link text of the origin but not in its value:
    // patterns are matched against the value.
    std::string message;
  } cases[] = {
      {regTypeHandler, {{"type", "nosuch"}}, "No objects matching 'nosuch' found"},
      {regTypeHandler, {{"type", "*zzz"}}, "No objects matching '*zzz' found"},
      {regObjectHandler,
       {{"type", "Person"}, {"object", "x"}},
       "No objects matching 'Person' found"},
      {regObjectHandler,
       {{"type", "person"}, {"object", "nobody"}},
       "No objects matching 'person/nobody' found"},
      {regObjectHandler,
       {{"type", "*"}, {"object", "nobody"}},
       "No objects matching '*/nobody' found"},
      {regObjectHandler,
       {{"type", "person"}, {"object", longPattern}},
       "No objects matching 'person/" + longPattern + "' found"},
      {regObjectHandler,
       {{"type", "person"}, {"object", "A\0B\xff"s}},
       "No objects matching 'person/A\0B\xff' found"s},
      {regKeyHandler,
       {{"type", "nosuch"}, {"object", "*"}, {"key", "*"}},
       "No objects matching 'nosuch' found"},
      {regKeyHandler,
       {{"type", "person"}, {"object", "nobody"}, {"key", "*"}},
       "No objects matching 'person/nobody' found"},
      {regKeyHandler,
       {{"type", "person"}, {"object", "ALICE-KYVO"}, {"key", "nokey"}},
       "No attributes matching 'person/ALICE-KYVO/nokey' found"},
      {regKeyHandler,
       {{"type", "person"}, {"object", "EMPTY-KYVO"}, {"key", "*"}},
       "No attributes matching 'person/EMPTY-KYVO/*' found"},
      {regAttributeHandler,
       {{"type", "person"}, {"object", "*"}, {"key", "remarks"}, {"attribute", "*nothing"}},
       "No attributes matching 'person/*/remarks/*nothing' found"},
      {regAttributeHandler,
       {{"type", "*"}, {"object", "nobody"}, {"key", "remarks"}, {"attribute", "*"}},
       "No objects matching '*/nobody' found"},
      {regAttributeHandler,
       {{"type", "route"}, {"object", "*"}, {"key", "origin"}, {"attribute", "*aut-num/"}},
       "No attributes matching 'route/*/origin/*aut-num/' found"},
  };
  for (const auto& c : cases) {
    auto w = call(c.h, c.vars);
    EXPECT_EQ(w.status, 404) << c.message;
    // The text ends in a newline that the messages in the table leave out.
    EXPECT_EQ(w.body, c.message + "\n");
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    // The header that allows other origins goes with the JSON answers checked in expectJSON, not
    // with these failures.
    EXPECT_FALSE(w.headers.Has("Access-Control-Allow-Origin")) << c.message;
  }
}

TEST_F(RegApiTest, RegistryWithoutTypes) {
  publish(std::make_shared<const Registry>());
  expectJSON(call(regRootHandler, {}), "{}", "root");
  expectJSON(call(regMetaHandler, {}), R"j({"Commit":""})j", "meta");
  expectJSON(call(regTypeHandler, {{"type", "*"}}), "{}", "type *");
  auto w = call(regObjectHandler, {{"type", "*"}, {"object", "x"}});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "No objects matching '*/x' found\n");
  // Before the first load there is no registry at all; it answers the same.
  publish(nullptr);
  expectJSON(call(regRootHandler, {}), "{}", "no registry");
}

// The type counts are rendered once per registry and shared; a new registry gets its own.
TEST_F(RegApiTest, TypeCountsFollowTheCurrentRegistry) {
  auto first = call(regRootHandler, {});
  auto again = call(regRootHandler, {});
  // The second answer must be handed to the writer as a shared body, in one write, instead of
  // being rendered or copied again.
  EXPECT_EQ(again.sharedWrites, 1);
  EXPECT_EQ(first.body, again.body);

  auto other = test::RegistryBuilder().SetCommit("feed").Type("only").Build();
  publish(other);
  expectJSON(call(regRootHandler, {}), R"j({"only":0})j", "new registry");
  expectJSON(call(regMetaHandler, {}), R"j({"Commit":"feed"})j", "new commit");
  // A registry made later at the address of a released one is still told apart.
  publish(test::FixtureRegistry("query"));
  // Publishing the fixture replaced the view of this registry, and this drops the test's own hold
  // on it. The next registry may then be allocated at the same address, where a cache that
  // compared addresses alone would still answer {"only":0}.
  other.reset();
  auto third = std::make_shared<Registry>();
  publish(third);
  expectJSON(call(regRootHandler, {}), "{}", "third registry");
}

// One object's answers are kept per thread: asked again, in either form, each form gives its
// own answer, and a new registry gives the new registry's.
TEST_F(RegApiTest, OneObjectAskedAgainInBothForms) {
  const std::vector<std::pair<std::string, std::string>> vars = {{"type", "aut-num"},
                                                                 {"object", "AS4242420001"}};
  const std::string plain = call(regObjectHandler, vars).body;
  const std::string raw = call(regObjectHandler, vars, "raw").body;
  // If both forms were equal, the loop below could not notice one being given for the other.
  ASSERT_NE(plain, raw);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(regObjectHandler, vars).body, plain);
    EXPECT_EQ(call(regObjectHandler, vars, "raw").body, raw);
  }
  publish(std::make_shared<Registry>());
  // The kept answer belongs to the replaced registry, so it must not hide that the object is gone.
  EXPECT_EQ(call(regObjectHandler, vars).status, 404);
  publish(test::FixtureRegistry("query"));
  EXPECT_EQ(call(regObjectHandler, vars).body, plain);
}

// Readers keep answering while registries are replaced; each answer is one registry's whole.
TEST_F(RegApiTest, ReloadsDoNotDisturbReaders) {
  auto empty = std::make_shared<const Registry>();
  // Taken before the threads start, while the fixture is surely the published registry.
  const std::string full = call(regRootHandler, {}).body;
  std::atomic<bool> stop{false};
  // The readers count failures here and the test checks the sum once after joining them, so a
  // fault does not print a message for each request.
  std::atomic<int> bad{0}, requests{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto w = call(regRootHandler, {});
        // Two answers are right, the fixture's counts and the empty registry's "{}"; anything else
        // would be a mixture.
        if (w.body != full && w.body != "{}") ++bad;
        auto o = call(regObjectHandler, {{"type", "*"}, {"object", "*4242420001"}}, "raw");
        // A 404 is right while the empty registry is published. A 200 can come from the fixture
        // alone, so it must contain the aut-num that the pattern matches.
        if (o.status == 200 && o.body.find("aut-num/AS4242420001") == std::string::npos) ++bad;
        ++requests;
      }
    });
  }
  // Replace the registry until the readers have made a good number of requests meanwhile.
  for (int i = 0; requests < 4000; ++i) {
    publish(i % 2 ? test::FixtureRegistry("query") : empty);
    std::this_thread::yield();
  }
  // Must come before the joins, as the readers loop until they see it. The joins in turn must come
  // before the end of the test, because the threads use its local variables by reference.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(RegApiTest, InstallsSixGetRoutesInOrder) {
  // Made before the installer runs, so that the line it logs is caught.
  test::LogCapture capture;
  http::Router root;
  http::Router& api = root.PathPrefix("/api").Subrouter();
  InitRegistryAPI({&api});
  ASSERT_EQ(capture.Find("Registry API installed").size(), 1u);
  EXPECT_EQ(capture.Find("Registry API installed")[0].Get("level"), "info");

  // Unlike the tests above, these go through the router and pin down what it accepts: a trailing
  // slash is required for the root and refused after a type, a fifth segment after "registry" is
  // not found, and a known path with HEAD or POST is a 405.
  struct Case {
    std::string method, path, query;
    int status;
    // Just the beginning of the body, enough to tell which handler answered. An empty one, as for
    // the 405 cases, leaves the body unchecked.
    std::string bodyStart;
  } cases[] = {
      {"GET", "/api/registry/", "", 200, R"j({".meta":1,)j"},
      {"GET", "/api/registry/.meta", "", 200, R"j({"Commit":)j"},  // not the type ".meta"
      {"GET", "/api/registry/*meta", "", 200, R"j({".meta":["meta-object"]})j"},
      {"GET", "/api/registry/person", "", 200, R"j({"person":[)j"},
      {"GET", "/api/registry/route/172.20.0.0_16", "raw", 200, R"j({"route/172.20.0.0_16":[[)j"},
      {"GET", "/api/registry/person/ALICE-KYVO/nic-hdl", "", 200,
       R"j({"person/ALICE-KYVO":{"nic)j"},
      {"GET", "/api/registry/person/*/nic-hdl/*alice", "", 200, R"j({"person/ALICE-KYVO":{"nic)j"},
      {"GET", "/api/registry/person/*/nic-hdl/*alice/x", "", 404, "404 page not found"},
      {"GET", "/api/registry", "", 404, "404 page not found"},
      {"GET", "/api/registry/person/", "", 404, "404 page not found"},
      {"HEAD", "/api/registry/", "", 405, ""},
      {"POST", "/api/registry/person", "", 405, ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    // Both forms of the path are the same, as none of these paths has an escape in it.
    r.path = r.rawPath = c.path;
    r.rawQuery = c.query;
    r.target = c.path + (c.query.empty() ? "" : "?" + c.query);
    FakeWriter w;
    root.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body.substr(0, c.bodyStart.size()), c.bodyStart) << c.method << " " << c.path;
  }
}

// Wrong parameters are logged and the installer returns without installing anything. An empty list
// and a value of another type count alike, which gives one message for each of the two calls.
TEST_F(RegApiTest, InstallerIgnoresAParameterThatIsNotARouter) {
  test::LogCapture capture;
  InitRegistryAPI({});
  InitRegistryAPI({std::string("not a router")});
  EXPECT_TRUE(capture.Find("Registry API installed").empty());
  EXPECT_EQ(capture.Find("Event parameters not as the listener takes them").size(), 2u);
}

}  // namespace
}  // namespace morvane
