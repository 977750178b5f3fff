/*
 * Checks how the route objects of a registry become ROA entries, how a set is published and how
 * its validity is renewed. The compile tests load two small filter lists, build a registry and
 * compare the entries and log records that CompileROA gives. The update tests go through
 * UpdateROA, which reads the lists from a directory itself and publishes a set, and a document
 * pointing to it, when both lists can be read. The last test drives ExtendValid alone, with the
 * current time passed in.
 */
#include "roa/compile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "roa_fixture.hpp"

namespace morvane {
namespace {

using test::Attrs;
using test::FilterDir;
using test::LogCapture;
using test::PublishedSet;
using test::RegistryBuilder;
using test::ScopedLevel;
using test::ScopedPublication;

const char* kFilter4 =
    "10 permit 172.20.0.0/14 21 29\n"
    "20 deny 172.16.0.0/12 12 32\n"
    "30 permit fd42::/16 16 48\n";
const char* kFilter6 = "1 permit fd00::/8 44 64\n";

class CompileTest : public ::testing::Test {
 protected:
  // Compiles the registry's `route` (or `route6`) objects under the two fixed filter lists.
  std::vector<PrefixROA> compile(const RegistryBuilder& b, const std::string& type = "route") {
    // loadFilter appends to the list, so without this a second compile() in the same test would
    // run on doubled rules.
    set.Filters.clear();
    // The IPv4 list has to come first: rules are tried in list order, and fd42::/16 must be met
    // before fd00::/8 for the IPv6 rule of filter.txt to apply.
    EXPECT_TRUE(loadFilter(filters.path() + "/filter.txt", 4, set.Filters));
    EXPECT_TRUE(loadFilter(filters.path() + "/filter6.txt", 6, set.Filters));
    registry = b.Build();
    // Drops the records of loading and of earlier calls, so that the tests count what CompileROA
    // alone wrote.
    logs.Clear();
    return CompileROA(*registry, type, set.Filters);
  }
  std::vector<PrefixROA> one(const Attrs& attrs) {
    RegistryBuilder b;
    b.Add("route", "obj", attrs);
    return compile(b);
  }

  ScopedLevel level{log::Level::Debug};
  FilterDir filters{kFilter4, kFilter6};
  ROA set;
  std::shared_ptr<const Registry> registry;
  LogCapture logs;
};

TEST_F(CompileTest, MaxLengthRules) {
  // Under rule 10 the minimum is 21 and the maximum 29. A max-length is used when it is above 21
  // and not above 29, so 22 gives 22, while 21, 0 and 32 give 29 silently. Text that cannot be
  // converted, 300 included, also gives 29 but with a warning. Leading zeros are decimal: 024 is
  // 24.
  struct Case {
    const char* prefix;
    std::vector<std::string> maxLengths;  // the object's max-length attributes
    int expected;                         // -1: no entry
    bool warning;                         // "Unable to convert max-length attribute"
  } cases[] = {
      {"172.20.0.0/24", {}, 29, false},
      {"172.20.0.0/24", {"24"}, 24, false},
      {"172.20.0.0/24", {"21"}, 29, false},  // not above the minimum
      {"172.20.0.0/24", {"22"}, 22, false},
      {"172.20.0.0/24", {"29"}, 29, false},
      {"172.20.0.0/24", {"28"}, 28, false},
      {"172.20.0.0/24", {"32"}, 29, false},
      {"172.20.0.0/24", {"0"}, 29, false},
      {"172.20.0.0/24", {"024"}, 24, false},
      {"172.20.0.0/24", {"300"}, 29, true},
      {"172.20.0.0/24", {"+24"}, 29, true},
      {"172.20.0.0/24", {"-1"}, 29, true},
      {"172.20.0.0/24", {""}, 29, true},
      {"172.20.0.0/24", {"24 "}, 29, true},
      {"172.20.0.0/24", {"25", "27"}, 25, false},  // the first one alone
      {"172.20.0.0/24", {"x", "27"}, 29, true},
      {"172.20.0.0/16", {}, 29, false},  // the minimum length is not compared with the prefix
      {"172.20.0.0/29", {}, 29, false},
      {"172.20.0.0/30", {}, -1, false},
      {"172.20.0.0/30", {"x"}, -1, false},
      {"172.20.1.0/26", {"22"}, 22, false},  // shorter than the prefix, kept as given
  };
  for (const auto& c : cases) {
    Attrs attrs = {{"route", c.prefix}, {"origin", "AS64512"}};
    for (const auto& m : c.maxLengths) attrs.push_back({"max-length", m});
    auto entries = one(attrs);
    std::string what =
        std::string(c.prefix) + " max-length " + (c.maxLengths.empty() ? "none" : c.maxLengths[0]);
    // A /30 is longer than the maximum of 29, so the object is dropped whatever its max-length
    // says. The warning column is not read for these rows.
    if (c.expected < 0) {
      EXPECT_TRUE(entries.empty()) << what;
      auto e = logs.Find("Defined ROA: Prefix > filter MaxLen");
      ASSERT_EQ(e.size(), 1u) << what;
      EXPECT_EQ(e[0].Get("level"), "debug");
      EXPECT_EQ(e[0].Get("object"), "route/obj");
      EXPECT_EQ(e[0].Get("prefix"), c.prefix);
      EXPECT_EQ(e[0].Get("filter"), "172.20.0.0/14");
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << what;
    EXPECT_EQ(entries[0].MaxLen, c.expected) << what;
    auto w = logs.Find("Unable to convert max-length attribute");
    EXPECT_EQ(w.size(), c.warning ? 1u : 0u) << what;
    if (c.warning) {
      EXPECT_EQ(w[0].Get("level"), "warning");
      EXPECT_EQ(w[0].Get("object"), "route/obj");
      EXPECT_EQ(w[0].Get("max-length"), c.maxLengths[0]);
      EXPECT_FALSE(w[0].Get("error").empty());
    }
    // A value replaced by the filter maximum, such as 21 or 32, leaves no record, even at debug
    // level.
    if (!c.warning) {
      EXPECT_TRUE(logs.Entries().empty()) << what << "\n" << logs.Text();
    }
  }
}

TEST_F(CompileTest, EntriesPerOriginAndFirstRouteAttribute) {
  auto entries = one({{"route", "172.20.1.5/24"},
                      {"origin", "AS64512"},
                      {"route", "172.21.0.0/24"},
                      {"origin", "AS64513"}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Prefix, "172.20.1.5/24");  // host bits kept as written
  EXPECT_EQ(entries[0].ASN, "AS64512");
  EXPECT_EQ(entries[1].Prefix, "172.20.1.5/24");
  EXPECT_EQ(entries[1].ASN, "AS64513");
  EXPECT_EQ(entries[1].MaxLen, 29);
  auto w = logs.Find("Found object with multiple route attributes");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Get("level"), "warning");
  EXPECT_EQ(w[0].Get("object"), "route/obj");
}

TEST_F(CompileTest, SkippedObjects) {
  struct Case {
    Attrs attrs;
    std::string msg, level;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {{{"route", "172.20.0.0/33"}, {"origin", "AS1"}},
       "Unable to parse CIDR in ROA",
       "error",
       {{"object", "route/obj"}, {"prefix", "172.20.0.0/33"}}},
      {{{"route", " 172.20.0.0/24"}, {"origin", "AS1"}},
       "Unable to parse CIDR in ROA",
       "error",
       {{"prefix", " 172.20.0.0/24"}}},
      {{{"route", "172.17.0.0/24"}, {"origin", "AS1"}},
       "Denied ROA through filter rule",
       "warning",
       {{"object", "route/obj"}, {"prefix", "172.17.0.0/24"}, {"filter", "172.16.0.0/12"}}},
      {{{"route", "192.168.0.0/24"}, {"origin", "AS1"}},
       "Couldn't match address to filter !",
       "error",
       {{"IP", "192.168.0.0"}}},
      {{{"route", "172.20.0.77/24"}, {"origin", "AS1"}},
       "",
       "",
       {}},  // matched through 172.20.0.0; the control case
      {{{"route", "172.20.0.0/24"}, {"descr", "no origin"}},
       "Route Object without Origin",
       "warning",
       {{"object", "route/obj"}}},
  };
  for (const auto& c : cases) {
    auto entries = one(c.attrs);
    if (c.msg.empty()) {
      EXPECT_EQ(entries.size(), 1u);
      continue;
    }
    EXPECT_TRUE(entries.empty()) << c.msg;
    auto e = logs.Find(c.msg);
    ASSERT_EQ(e.size(), 1u) << c.msg << "\n" << logs.Text();
    EXPECT_EQ(e[0].Get("level"), c.level);
    for (const auto& [k, v] : c.fields) EXPECT_EQ(e[0].Get(k), v) << c.msg << " " << k;
    if (c.msg == "Unable to parse CIDR in ROA") {
      EXPECT_FALSE(e[0].Get("error").empty());
    }
  }
}

// The type picks which objects are read, and the first rule containing the address picks the
// limit. AS1 gets 64 from filter6.txt. AS2 lies in both fd42::/16 and fd00::/8 and gets 48 from
// the former, which is loaded first.
TEST_F(CompileTest, FamiliesFollowTheRulesNotTheType) {
  RegistryBuilder b;
  b.Add("route6", "a", {{"route6", "fd00:1::/48"}, {"origin", "AS1"}});
  b.Add("route6", "b", {{"route6", "fd42:1::/48"}, {"origin", "AS2"}});  // IPv6 rule of filter.txt
  // Governed by the IPv4 rule, but 120 bits long as written: longer than its maximum.
  b.Add("route6", "c", {{"route6", "::ffff:172.20.0.0/120"}, {"origin", "AS3"}});
  b.Add("route6", "d", {{"route6", "fd00:1::/65"}, {"origin", "AS4"}});
  auto entries = compile(b, "route6");
  std::map<std::string, int> got;
  for (const auto& e : entries) got[e.ASN] = e.MaxLen;
  EXPECT_EQ(got, (std::map<std::string, int>{{"AS1", 64}, {"AS2", 48}}));
  std::map<std::string, std::string> tooLong;
  for (const auto& e : logs.Find("Defined ROA: Prefix > filter MaxLen"))
    tooLong[e.Get("object")] = e.Get("filter");
  EXPECT_EQ(tooLong, (std::map<std::string, std::string>{{"route6/c", "172.20.0.0/14"},
                                                         {"route6/d", "fd00::/8"}}));
}

TEST_F(CompileTest, MissingTypesAndIndexesGiveNoEntries) {
  RegistryBuilder b;
  b.Type("route6");
  EXPECT_TRUE(compile(b, "route").empty());
  EXPECT_TRUE(compile(b, "route6").empty());
  RegistryBuilder noIndexes;
  noIndexes.Add("route", "x", {{"descr", "no route attribute"}});
  EXPECT_TRUE(compile(noIndexes).empty());
  // compile() clears the capture on each call, so this speaks for the last registry only.
  EXPECT_TRUE(logs.Entries().empty());
}

// UpdateROA works on process-wide state, which PublishedSet and CurrentROA read back. The tests
// must start with nothing published: one of them expects no set at all after a failed first load.
class UpdateTest : public ::testing::Test {
 protected:
  ScopedLevel level{log::Level::Debug};
  ScopedPublication clean;
  LogCapture logs;
};

TEST_F(UpdateTest, PublishesSetThenDocument) {
  FilterDir dir(kFilter4, kFilter6);
  RegistryBuilder b;
  b.Add("route", "a", {{"route", "172.20.0.0/24"}, {"origin", "AS64512"}, {"max-length", "26"}});
  b.Add("route6", "b", {{"route6", "fd00:1::/48"}, {"origin", "AS64513"}});
  auto reg = b.Build();
  UpdateROA(*reg, dir.path());

  auto set = PublishedSet();
  auto doc = CurrentROA();
  ASSERT_TRUE(set && doc);
  EXPECT_EQ(set->Commit, "0123abcd");
  EXPECT_EQ(set->Filters.size(), 4u);
  EXPECT_EQ(doc->Set, set);
  auto e = logs.Find("ROA data updated");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Get("level"), "debug");
  EXPECT_EQ(e[0].Get("ipv4"), "1");
  EXPECT_EQ(e[0].Get("ipv6"), "1");

  auto j = nlohmann::json::parse(test::DocumentText(*doc));
  // ordered_json keeps members in the order read, where json would sort them, so a mismatch points
  // to spacing or escaping rather than order.
  EXPECT_EQ(
      test::DocumentText(*doc),
      nlohmann::ordered_json::parse(test::DocumentText(*doc)).dump());  // compact, in field order
  EXPECT_EQ(j["metadata"]["counts"], 2);
  EXPECT_EQ(j["metadata"]["generated"], static_cast<uint32_t>(set->CTime.UnixSeconds()));
  EXPECT_EQ(j["metadata"]["valid"].get<uint64_t>() - j["metadata"]["generated"].get<uint64_t>(),
            604800u);
  EXPECT_EQ(j["roas"],
            nlohmann::json::parse(R"([{"prefix":"172.20.0.0/24","maxLength":26,"asn":"AS64512"},
        {"prefix":"fd00:1::/48","maxLength":64,"asn":"AS64513"}])"));
}

TEST_F(UpdateTest, EmptyRegistryGivesEmptyRoas) {
  FilterDir dir(kFilter4, kFilter6);
  RegistryBuilder b;
  UpdateROA(*b.Build(), dir.path());
  auto doc = CurrentROA();
  ASSERT_TRUE(doc);
  auto j = nlohmann::json::parse(test::DocumentText(*doc));
  EXPECT_EQ(j["metadata"]["counts"], 0);
  // Needed beside the next line, because empty() is true for a JSON null as well.
  EXPECT_TRUE(j["roas"].is_array());
  EXPECT_TRUE(j["roas"].empty());
  EXPECT_EQ(j["metadata"].size(), 3u);  // no signature members
}

// A failed load must leave the last good publication in place. The order matters: one failure
// before anything is published, one success, then three more failures, after which the same
// pointers must still be there.
TEST_F(UpdateTest, UnreadableFilterListKeepsWhatIsPublished) {
  RegistryBuilder b;
  b.Add("route", "a", {{"route", "172.20.0.0/24"}, {"origin", "AS64512"}});
  auto reg = b.Build();

  test::TempDir noFilter6;
  noFilter6.Write("filter.txt", kFilter4);
  UpdateROA(*reg, noFilter6.path());  // first load: nothing at all
  EXPECT_FALSE(PublishedSet());
  EXPECT_FALSE(CurrentROA());
  EXPECT_EQ(logs.Find("Unable to open filter file").size(), 1u);

  FilterDir good(kFilter4, kFilter6);
  UpdateROA(*reg, good.path());
  auto set = PublishedSet();
  auto doc = CurrentROA();
  ASSERT_TRUE(set && doc);

  // One line of 70000 bytes is over the limit of 65535; being a comment does not exempt it.
  FilterDir tooLong(std::string(70000, '#'), kFilter6);
  UpdateROA(*reg, tooLong.path());
  UpdateROA(*reg, noFilter6.path());
  // A reload that finds a named pipe in place of a list neither blocks nor publishes.
  FilterDir pipe(kFilter4, kFilter6);
  const std::string pipe6 = pipe.path() + "/filter6.txt";
  ASSERT_EQ(unlink(pipe6.c_str()), 0);
  ASSERT_EQ(mkfifo(pipe6.c_str(), 0644), 0);
  UpdateROA(*reg, pipe.path());
  EXPECT_EQ(PublishedSet(), set);
  EXPECT_EQ(CurrentROA(), doc);
  EXPECT_EQ(logs.Find("Scanner error reading filter file").size(), 1u);
  auto unopened = logs.Find("Unable to open filter file");
  // Two come from the uses of noFilter6 and the third from the pipe; the overlong list is opened
  // and fails later, under the other message.
  ASSERT_EQ(unopened.size(), 3u);
  EXPECT_EQ(unopened[2].Get("error"), "open " + pipe6 + ": not a regular file");
  EXPECT_EQ(logs.Find("ROA data updated").size(), 1u);
}

TEST_F(UpdateTest, FilterListLinksStayInsideTheDataDirectory) {
  RegistryBuilder b;
  b.Add("route", "a", {{"route", "172.20.0.0/24"}, {"origin", "AS64512"}});
  auto reg = b.Build();
  test::TempDir outside;
  outside.Write("host.txt", kFilter4);
  test::TempDir data;
  data.Write("real6.txt", kFilter6);
  // A link that leads out of the working copy would have a file of the host read (or
  // /dev/zero, without end); one within it is read as usual.
  const std::string filter4 = data.path() + "/filter.txt";
  ASSERT_EQ(symlink((outside.path() + "/host.txt").c_str(), filter4.c_str()), 0);
  ASSERT_EQ(symlink("real6.txt", (data.path() + "/filter6.txt").c_str()), 0);
  UpdateROA(*reg, data.path());
  EXPECT_FALSE(PublishedSet());
  auto e = logs.Find("Unable to open filter file");
  ASSERT_EQ(e.size(), 1u) << logs.Text();
  EXPECT_EQ(e[0].Get("path"), filter4);
  EXPECT_NE(e[0].Get("error").find("outside"), std::string::npos) << e[0].Get("error");

  // Opening this path for writing would follow the link into the other directory, so the link is
  // removed before the real list is written.
  ASSERT_EQ(unlink(filter4.c_str()), 0);
  data.Write("filter.txt", kFilter4);
  UpdateROA(*reg, data.path());
  auto set = PublishedSet();
  ASSERT_TRUE(set) << logs.Text();
  EXPECT_EQ(set->Filters.size(), 4u);
}

// A validity 42 seconds or more ahead is left alone; below that, one week of 604800 seconds is
// added once. 41 ahead becomes 604841, and a value two weeks late is still one week late
// afterwards, so further calls are needed to catch up.
TEST(ValidTest, Extension) {
  const uint32_t now = 1'700'000'000;
  struct Case {
    int64_t ahead;  // valid - now
    int64_t served;
  } cases[] = {
      {604800, 604800},       {43, 43},     {42, 42}, {41, 41 + 604800}, {0, 604800},
      {-1, 604799},           {-604800, 0},  // exactly a week late: one week per request
      {-2 * 604800, -604800},
  };
  for (const auto& c : cases) {
    std::atomic<uint32_t> valid{static_cast<uint32_t>(now + c.ahead)};
    uint32_t served = ExtendValid(valid, now);
    EXPECT_EQ(served, static_cast<uint32_t>(now + c.served)) << c.ahead;
    EXPECT_EQ(valid.load(), served) << c.ahead;
  }
  // Modulo 2^32 arithmetic at the top of the range.
  std::atomic<uint32_t> late{UINT32_MAX - 10};
  // The validity is 5 seconds behind now, so a week is added and the sum wraps round to 604789.
  EXPECT_EQ(ExtendValid(late, UINT32_MAX - 5), uint32_t(UINT32_MAX - 10 + 604800u));
}

}  // namespace
}  // namespace morvane
