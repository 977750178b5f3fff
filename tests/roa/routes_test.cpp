// What became of every route and route6 object: the accounts compilation keeps, and the
// /api/roa/routes and /api/roa/rejected answers made from them.
#include "roa/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "roa/compile.hpp"
#include "roa/roaapi.hpp"
#include "roa_fixture.hpp"
#include "support/fake_writer.hpp"

namespace morvane {
namespace {

using test::Attrs;
using test::FakeWriter;
using test::FilterDir;
using test::PublishedSet;
using test::RegistryBuilder;
using test::ScopedLevel;
using test::ScopedPublication;

const char* kFilter4 =
    "10 permit 172.20.0.0/14 21 29\n"
    "20 deny 172.16.0.0/12 12 32\n";
// The upper bound 64 is also the maximum length an entry gets when its object names none, and it
// is what turns the /65 object away.
const char* kFilter6 = "1 permit fd00::/8 44 64\n";

// Repeats the first rule of kFilter4 as the answers render it, so the two have to be changed
// together.
const std::string kRule10 =
    R"("filter":{"nr":10,"action":"permit","prefix":"172.20.0.0/14","minlen":21,"maxlen":29},)"
    R"("filterList":"filter.txt")";

struct Object {
  std::string type, name;
  Attrs attrs;
  // Compared byte for byte, so member order and spacing count.
  std::string answer;  // of /api/roa/routes/{type}/{name}
  // True where the object yields no entry at all. An entry that BIRD leaves out ("bird":false)
  // still counts as an entry, so its object is not rejected.
  bool rejected;
};

// One object of each outcome, and what its answer reads.
const std::vector<Object>& objects() {
  static const std::vector<Object> all = {
      {"route",
       "172.20.1.0_24",
       {{"route", "172.20.1.0/24"}, {"origin", "AS64512"}, {"origin", "AS64513"}},
       R"({"path":"route/172.20.1.0_24","entries":[)"
       R"({"prefix":"172.20.1.0/24","maxLength":29,"asn":"AS64512","bird":true},)"
       R"({"prefix":"172.20.1.0/24","maxLength":29,"asn":"AS64513","bird":true}]})",
       false},
      {"route",
       "172.20.3.0_24",
       {{"route", "172.20.3.0/24"}, {"origin", "AS64514"}, {"max-length", "22"}},
       R"({"path":"route/172.20.3.0_24","entries":[)"
       R"({"prefix":"172.20.3.0/24","maxLength":22,"asn":"AS64514","bird":false,)"
       R"("reason":"maximum length outside the prefix length and the address width"}]})",
       false},
      {"route",
       "172.20.100.32_27",
       {{"route", "172.20.100.32/72"}, {"origin", "AS64515"}},
       R"({"path":"route/172.20.100.32_27","prefix":"172.20.100.32/72",)"
       R"("reason":"prefix not parsed","error":"invalid CIDR address: 172.20.100.32/72: prefix length out of range"})",
       true},
      {"route",
       "172.17.0.0_24",
       {{"route", "172.17.0.0/24"}, {"origin", "AS64516"}},
       R"({"path":"route/172.17.0.0_24","prefix":"172.17.0.0/24","reason":"denied by filter rule",)"
       R"("filter":{"nr":20,"action":"deny","prefix":"172.16.0.0/12","minlen":12,"maxlen":32},)"
       R"("filterList":"filter.txt"})",
       true},
      {"route",
       "192.0.2.0_24",
       {{"route", "192.0.2.0/24"}, {"origin", "AS64517"}},
       R"({"path":"route/192.0.2.0_24","prefix":"192.0.2.0/24",)"
       R"("reason":"no filter rule covers the prefix"})",
       true},
      {"route",
       "172.20.0.0_30",
       {{"route", "172.20.0.0/30"}, {"origin", "AS64518"}, {"max-length", "300"}},
       R"({"path":"route/172.20.0.0_30","prefix":"172.20.0.0/30",)"
       R"("reason":"prefix longer than the filter rule's maximum length",)" +
           kRule10 + "}",
       true},
      {"route",
       "172.20.6.0_24",
       {{"route", "172.20.6.0/24"}, {"descr", "no origin"}},
       R"({"path":"route/172.20.6.0_24","prefix":"172.20.6.0/24","reason":"no origin"})",
       true},
      {"route",
       "nothing",
       {{"descr", "no route attribute"}},
       R"({"path":"route/nothing","reason":"no route attribute"})",
       true},
      {"route6",
       "fd00:1::_48",
       {{"route6", "fd00:1::/48"}, {"origin", "A"}},
       R"({"path":"route6/fd00:1::_48","entries":[)"
       R"({"prefix":"fd00:1::/48","maxLength":64,"asn":"A","bird":false,)"
       R"("reason":"origin is not AS followed by a 32-bit decimal number"}]})",
       false},
      {"route6",
       "fd00:2::_65",
       {{"route6", "fd00:2::/65"}, {"origin", "AS64519"}},
       R"({"path":"route6/fd00:2::_65","prefix":"fd00:2::/65",)"
       R"("reason":"prefix longer than the filter rule's maximum length",)"
       R"("filter":{"nr":1,"action":"permit","prefix":"fd00::/8","minlen":44,"maxlen":64},)"
       R"("filterList":"filter6.txt"})",
       true},
  };
  return all;
}

// Publishes the objects above through the process-wide current document, which the handlers read.
// The publication guard is declared first and so destroyed last, after the set and the directory
// are let go.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistryBuilder b;
    for (const auto& o : objects()) b.Add(o.type, o.name, o.attrs);
    ScopedLevel quiet(log::Level::Fatal);
    UpdateROA(*b.Build(), dir.path());
    set = PublishedSet();
    // A fatal failure here keeps the test body from running, so the tests need not check for a
    // published set themselves.
    ASSERT_TRUE(set);
  }
  ScopedPublication clean;
  FilterDir dir{kFilter4, kFilter6};
  std::shared_ptr<const ROA> set;
};

TEST_F(RoutesTest, EachObjectsEntriesOrReason) {
  for (const auto& o : objects()) {
    auto w = test::Serve(roaRoutesHandler, {{"type", o.type}, {"name", o.name}});
    EXPECT_EQ(w.status, 200) << o.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(w.headers.Get("ETag").empty());
    EXPECT_EQ(w.body, o.answer) << o.name;
    // The comparison above only shows that the answer equals the expected text; this shows that
    // the text is well-formed JSON.
    EXPECT_TRUE(nlohmann::json::accept(w.body)) << w.body;
  }
}

TEST_F(RoutesTest, RejectedListsEveryObjectWithoutEntriesByTypeAndName) {
  std::vector<const Object*> want;
  for (const auto& o : objects())
    if (o.rejected) want.push_back(&o);
  std::stable_sort(want.begin(), want.end(), [](const Object* a, const Object* b) {
    return a->type != b->type ? a->type < b->type : a->name < b->name;
  });
  std::string body = "[";
  // The body starts as "[" with size 1, so the first object gets no comma and each later one does.
  for (const Object* o : want) body += (body.size() > 1 ? "," : "") + o->answer;
  body += "]";
  auto w = test::Serve(roaRejectedHandler);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.sharedWrites, 1);  // rendered with the set, not per request
  EXPECT_EQ(w.body, body);
}

TEST_F(RoutesTest, UnknownObjectsAreNotFound) {
  // Near misses of names that exist: a trailing space, a missing length, the right name under the
  // other type, a type in capitals. The match has to be exact in both parts.
  const std::pair<std::string, std::string> cases[] = {
      {"route", "172.20.9.0_24"}, {"route", "172.20.1.0_24 "},
      {"route", "172.20.1.0"},    {"route6", "172.20.1.0_24"},
      {"route", "fd00:1::_48"},   {"inetnum", "172.20.1.0_24"},
      {"ROUTE", "172.20.1.0_24"}, {"route", ""},
  };
  for (const auto& [type, name] : cases) {
    auto w = test::Serve(roaRoutesHandler, {{"type", type}, {"name", name}});
    EXPECT_EQ(w.status, 404) << type << "/" << name;
    EXPECT_EQ(w.headers.Get("ETag"), "") << type << "/" << name;
  }
}

TEST(RoutesNotReadyTest, ServiceUnavailableBeforeTheFirstSet) {
  // Drops whatever an earlier test in the same process left published.
  ScopedPublication clean;
  for (auto* h : {roaRoutesHandler, roaRejectedHandler}) {
    http::Request r;
    r.vars = {{"type", "route"}, {"name", "172.20.1.0_24"}};
    FakeWriter w;
    h(w, r);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "ROA data not available yet: the filter lists have not been read\n");
  }
}

// Over many objects of mixed outcomes: every object is found by its name and no other, and
// the entry ranges of those with entries cover each list exactly once, in order.
TEST(RouteAccountsTest, RangesPartitionTheEntries) {
  RegistryBuilder b;
  std::map<std::string, Attrs> made;
  for (int i = 0; i < 3000; ++i) {
    const std::string third = std::to_string(i % 250), fourth = std::to_string(i / 250 * 16);
    std::string prefix = "172.20." + third + "." + fourth + "/28";
    if (i % 7 == 3) prefix = "172.17." + third + "." + fourth + "/28";  // denied
    if (i % 11 == 5) prefix += "x";                                     // not parsed
    Attrs attrs = {{"route", prefix}};
    // Between none and three origins, numbered upwards from i: i = 7 gets AS7, AS8 and AS9.
    // Different numbers within an object let the order of its entries be checked.
    for (int k = 0; k < i % 4; ++k) attrs.push_back({"origin", "AS" + std::to_string(i + k)});
    const std::string name = "r" + std::to_string(i);
    b.Add("route", name, attrs);
    made[name] = attrs;
  }
  auto reg = b.Build();
  std::vector<ROAFilter> filters;
  FilterDir dir(kFilter4, kFilter6);
  ScopedLevel quiet(log::Level::Fatal);
  ASSERT_TRUE(loadFilter(dir.path() + "/filter.txt", 4, filters));
  RouteAccounts routes;
  // Fills the accounts beside the returned list; an account's First and Count are positions in
  // that list. Nothing is published, so this test needs no publication guard.
  auto entries = CompileROA(*reg, "route", filters, &routes);
  // Rejected objects have an account too.
  ASSERT_EQ(routes.Objects.size(), made.size());
  EXPECT_FALSE(entries.empty());

  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const auto& [name, attrs] : made) {
    const RouteAccount* a = routes.Find(name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(routes.Name(*a), name);
    const size_t origins = attrs.size() - 1;
    const bool parsed = attrs[0].second.back() != 'x';
    const bool denied = attrs[0].second.rfind("172.17.", 0) == 0;
    // One object can fail in several ways, as i = 38 is both denied and unparsable, so only the
    // absence of entries is checked, not which reason was given.
    if (!parsed || denied || origins == 0) {
      EXPECT_NE(a->Outcome, RouteOutcome::Entries) << name;
      EXPECT_EQ(routes.Prefix(*a), attrs[0].second) << name;
      continue;
    }
    ASSERT_EQ(a->Outcome, RouteOutcome::Entries) << name;
    ASSERT_EQ(a->Count, origins) << name;
    for (uint32_t k = 0; k < a->Count; ++k) {
      EXPECT_EQ(entries[a->First + k].Prefix, attrs[0].second) << name;
      EXPECT_EQ(entries[a->First + k].ASN, attrs[1 + k].second) << name;
    }
    ranges.push_back({a->First, a->Count});
  }
  // The ranges were gathered in name order, where r10 comes before r2, so they are sorted by their
  // start before being joined up.
  std::sort(ranges.begin(), ranges.end());
  uint32_t next = 0;
  for (const auto& [first, count] : ranges) {
    // A gap or an overlap shows here: after (0,1) and (1,2) the next range has to start at 3. The
    // check after the loop catches entries left over at the end.
    EXPECT_EQ(first, next);
    next = first + count;
  }
  EXPECT_EQ(next, entries.size());
  for (std::string_view absent : {"r3000", "r", "", "R1", "r1 "})
    EXPECT_FALSE(routes.Find(absent)) << absent;
  EXPECT_FALSE(RouteAccounts{}.Find("r1"));
}

}  // namespace
}  // namespace morvane
