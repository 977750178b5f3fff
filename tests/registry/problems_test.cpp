// The findings of a load kept as data: one of each on the problems fixture, the schema
// directory's two readings, what the log cap leaves out, the bound per type, and which values
// count as links to objects that do not exist.
#include "registry/problems.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "registry/loader.hpp"
#include "registry_fixture.hpp"

namespace morvane {
namespace {

using test::KeyLine;
using test::SchemaText;

using Finding = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<Finding> findings(const Registry& r) {
  std::vector<Finding> out;
  for (const RegProblem& p : r.Problems.Items())
    out.emplace_back(p.Object, p.Attribute, p.Reason, p.Detail);
  return out;
}

TEST(ProblemsTest, TheFixtureGivesOneOfEachFindingByObject) {
  auto r = LoadRegistry(test::FixturePath("problems") + "/data", "c0ffee");
  const std::vector<Finding> expected = {
      {"mntner/BOB-MNT", "", "Short line detected", "short"},
      {"mntner/BOB-MNT", "admin-c", "Link to object that does not exist", "GONE-KYVO"},
      {"person/ALICE-KYVO", "colour", "Schema validation failed", ""},
      {"person/CAROL-KYVO", "mnt-by", "Link to object that does not exist", "alice-mnt"},
      {"person/GHOST-KYVO", "", "Failed to read attributes from file", "No such file or directory"},
      {"route", "", "Failed to read registry type directory", "No such file or directory"},
      {"schema/BROKEN-SCHEMA", "ref", "Unable to find unique key in object", ""},
      {"schema/BROKEN-SCHEMA", "ref", "Schema record without ref", ""},
      {"schema/PERSON-SCHEMA", "org", "Relation to type that does not exist", "organisation"},
      {"schema/SLASH-SCHEMA", "ref", "Schema record with unusable type name", "a/b"},
  };
  EXPECT_EQ(findings(*r), expected);
  EXPECT_EQ(r->Problems.LeftOut(), 0u);
  // Each object's finding leads to the object as published; the type's directory to none.
  for (const RegProblem& p : r->Problems.Items())
    EXPECT_EQ(p.Owner, r->GetObject(p.Object)) << p.Object;
  EXPECT_EQ(r->GetObject("route"), nullptr);
  EXPECT_NE(r->Problems.Items()[0].Owner, nullptr);
}

TEST(ProblemsTest, ASchemaFileReadTwiceIsListedOnce) {
  test::TempDir dir;
  const std::string data = dir.path() + "/data";
  dir.Write("data/schema/SCHEMA-SCHEMA",
            SchemaText("schema", {"schema", "ref", "key"}) + "tiny\n" + KeyLine("x-note", "n"));
  test::LogCapture log;
  auto r = LoadRegistry(data, "");
  EXPECT_EQ(log.Find("Short line detected").size(), 2u);
  EXPECT_EQ(findings(*r),
            (std::vector<Finding>{{"schema/SCHEMA-SCHEMA", "", "Short line detected", "tiny"}}));
}

// One object of `bad` attributes the schema lacks in each of `types` types: the log writes the
// first entries of the load and sums up the rest; the list keeps the first findings of each
// type and counts the others.
TEST(ProblemsTest, KeepsWhatTheLogCapLeavesOutUpToABoundPerType) {
  struct Case {
    size_t types, bad;
  } cases[] = {{1, log::kCappedEntries + 500}, {2, kProblemsPerList + 3}};
  for (const Case& c : cases) {
    test::TempDir dir;
    std::string object = KeyLine("thing", "ONE");
    for (size_t i = 0; i < c.bad; ++i) object += KeyLine("colour", std::to_string(i));
    for (size_t t = 0; t < c.types; ++t) {
      const std::string type = "thing" + std::to_string(t);
      dir.Write("data/schema/" + type, SchemaText(type, {"thing"}));
      dir.Write("data/" + type + "/ONE", object);
    }
    test::LogCapture log;
    std::shared_ptr<Registry> r;
    {
      log::CapPeriod load;
      r = LoadRegistry(dir.path() + "/data", "");
    }
    const size_t all = c.types * c.bad;
    const size_t kept = c.types * std::min(c.bad, kProblemsPerList);
    EXPECT_EQ(log.Find("Schema validation failed").size(), log::kCappedEntries) << all;
    auto summary = log.Find("Further log entries left out");
    ASSERT_EQ(summary.size(), 1u) << all;
    EXPECT_EQ(summary[0].Get("left_out"), std::to_string(all - log::kCappedEntries));
    EXPECT_EQ(r->Problems.Items().size(), kept) << all;
    EXPECT_EQ(r->Problems.LeftOut(), all - kept) << all;
    // The first findings of an object are kept, in file order.
    EXPECT_EQ(r->Problems.Items()[0].Attribute, "colour");
    EXPECT_EQ(r->Problems.Items()[0].Object, "thing0/ONE");
  }
}

TEST(ProblemsTest, ALinkToNoObjectIsAValueOfOneWordThatNamesNone) {
  struct Case {
    std::string key, value;
    bool reported;
  } cases[] = {
      {"mnt-by", "GONE-MNT", true},
      {"mnt-by", "some-mnt", true},  // names compare with their letter case, as links do
      {"mnt-by", "SOME-MNT", false},
      {"mnt-by", "SOME-MNT ", true},                            // the blank keeps it from linking
      {"mnt-by", "SOME-MNT\n                    MORE", false},  // two lines: no name
      {"mnt-by", "Two Words", false},
      {"mnt-by", "", false},
      {"remarks", "GONE-MNT", false},  // no relation
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    dir.Write("data/schema/MNTNER-SCHEMA",
              SchemaText("mntner", {"mntner", "mnt-by lookup=kyvo.mntner", "remarks"}));
    dir.Write("data/mntner/SOME-MNT", KeyLine("mntner", "SOME-MNT") + KeyLine(c.key, c.value));
    test::LogCapture log;
    auto r = LoadRegistry(dir.path() + "/data", "");
    const std::vector<Finding> expected = {
        {"mntner/SOME-MNT", c.key, "Link to object that does not exist", c.value}};
    EXPECT_EQ(findings(*r), c.reported ? expected : std::vector<Finding>{}) << c.value;
    auto logged = log.Find("Link to object that does not exist");
    ASSERT_EQ(logged.size(), c.reported ? 1u : 0u) << c.value;
    if (!c.reported) continue;
    EXPECT_EQ(logged[0].Get("level"), "warning");
    EXPECT_EQ(logged[0].Get("object"), "mntner/SOME-MNT");
    EXPECT_EQ(logged[0].Get("key"), c.key);
    EXPECT_EQ(logged[0].Get("value"), c.value);
  }
}

TEST(ProblemsTest, ADetailIsCutAtABoundOutsideACharacter) {
  ProblemList list;
  // A two-byte character across the bound is left out whole.
  std::string detail(kProblemDetailBytes - 1, 'a');
  detail += "\xC3\xA9tail";
  list.Add("t/o", "k", "reason", detail);
  EXPECT_EQ(list.Items()[0].Detail, std::string(kProblemDetailBytes - 1, 'a'));
}

}  // namespace
}  // namespace morvane
