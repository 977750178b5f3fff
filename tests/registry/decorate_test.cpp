// Display values, link markup and back-links on the basic fixture.
#include <gtest/gtest.h>

#include <algorithm>

#include "registry/loader.hpp"
#include "registry_fixture.hpp"

namespace morvane {
namespace {

// The registry is loaded once for the suite and only read by the tests, so they can run in any
// order.
class DecorateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::SetLevel(log::Level::Debug);
    // The capture has to be in place before the load, because the entry that
    // EveryValueIsSetAndCounted reads is logged during it.
    test::LogCapture capture;
    registry = new std::shared_ptr<Registry>(
        LoadRegistry(test::FixturePath("registry-basic") + "/data", ""));
    log::SetLevel(log::Level::Info);
    // Copied to the heap, as the capture ends with this function while the tests need the entries
    // later.
    decoration = new std::vector<test::LogEntry>(capture.Find("Decoration complete"));
  }
  static void TearDownTestSuite() {
    delete registry;
    delete decoration;
  }

  // A missing object fails the test, but the caller gets an empty one instead of a null pointer to
  // follow.
  const RegObject& object(std::string_view path) {
    const RegObject* o = (*registry)->GetObject(path);
    EXPECT_NE(o, nullptr) << path;
    static RegObject none;
    return o ? *o : none;
  }
  // Key, Value of every attribute.
  test::Lines values(std::string_view path) {
    test::Lines out;
    for (const auto& a : object(path).Data) out.emplace_back(a.Key(), a.Value());
    return out;
  }
  std::vector<std::string> backlinks(std::string_view path) {
    std::vector<std::string> out;
    for (const RegObject* b : object(path).Backlinks) out.emplace_back(b->Ref);
    // Sorted so that the expected lists don't depend on the stored order, which DecorateOrder
    // checks on its own.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::shared_ptr<Registry>* registry;
  static std::vector<test::LogEntry>* decoration;
};
std::shared_ptr<Registry>* DecorateTest::registry = nullptr;
std::vector<test::LogEntry>* DecorateTest::decoration = nullptr;

TEST_F(DecorateTest, ValuesThatNameRelatedObjectsBecomeLinks) {
  // x-note holds the name of an existing person and still stays plain text: a matching value alone
  // makes no link.
  EXPECT_EQ(values("mntner/ALICE-MNT"), (test::Lines{{"mntner", "ALICE-MNT"},
                                                     {"admin-c", "[ALICE-KYVO](person/ALICE-KYVO)"},
                                                     {"tech-c", "[ALICE-KYVO](person/ALICE-KYVO)"},
                                                     {"mnt-by", "[ALICE-MNT](mntner/ALICE-MNT)"},
                                                     {"descr", "Alice's maintainer\nsecond line"},
                                                     {"x-note", "ALICE-KYVO"}}));
  // Only an exact, whole value matches; the raw values stay as stored.
  EXPECT_EQ(values("mntner/BOB-MNT"), (test::Lines{{"mntner", "BOB-MNT"},
                                                   {"admin-c", "[SHARED-KYVO](person/SHARED-KYVO)"},
                                                   {"mnt-by", "ALICE-MNT "},
                                                   {"mnt-by", "alice-mnt"},
                                                   {"mnt-by", "ALICE-MNT BOB-MNT"},
                                                   {"mnt-by", "[BOB-MNT](mntner/BOB-MNT)"}}));
  // The markup is only in Value(); RawValue() still gives the bare name.
  EXPECT_EQ(object("mntner/BOB-MNT").Data[1].RawValue(), "SHARED-KYVO");
  // All links to one object share one text.
  EXPECT_EQ(object("mntner/ALICE-MNT").Data[1].Value().data(),
            object("mntner/ALICE-MNT").Data[2].Value().data());
  // data() gives pointers, so this compares where the text is stored, not its letters, and shows
  // the sharing across two referring objects.
  EXPECT_EQ(object("domain/example.kyvo").Data[2].Value().data(),
            object("mntner/ALICE-MNT").Data[1].Value().data());
  // A declared attribute without relations, and a value of several lines, never link.
  EXPECT_EQ(object("person/ALICE-KYVO").Data[3].Value(), "ALICE-MNT");
  EXPECT_EQ(object("domain/example.kyvo").Data[4].Value(), "ALICE-MNT\nALICE-MNT");
  EXPECT_EQ(object("domain/example.kyvo").Data[2].Value(), "[ALICE-KYVO](person/ALICE-KYVO)");
}

TEST_F(DecorateTest, BackLinksOncePerReferringObject) {
  EXPECT_EQ(
      backlinks("mntner/ALICE-MNT"),
      (std::vector<std::string>{"domain/example.kyvo", "inetnum/172.20.0.0_16", "mntner/ALICE-MNT",
                                "person/ALICE-KYVO", "person/SHARED-KYVO"}));
  // ALICE-MNT names this person in both admin-c and tech-c but is listed once.
  EXPECT_EQ(backlinks("person/ALICE-KYVO"),
            (std::vector<std::string>{"domain/example.kyvo", "mntner/ALICE-MNT"}));
  // An object that names itself, as BOB-MNT does in mnt-by, is among its own back-links.
  EXPECT_EQ(backlinks("mntner/BOB-MNT"),
            (std::vector<std::string>{"mntner/BOB-MNT", "role/SHARED-KYVO"}));
  // The first related type that has the name wins, and only it gets the back-link.
  EXPECT_EQ(backlinks("person/SHARED-KYVO"), std::vector<std::string>{"mntner/BOB-MNT"});
  // The role has the same name as the person but gets nothing, though BOB-MNT's admin-c would fit
  // either.
  EXPECT_TRUE(backlinks("role/SHARED-KYVO").empty());
}

// In the order of the referring objects' paths, whatever order the maps give the types and
// objects in: across types whose names are prefixes of others (route, route-set, route6) too.
TEST(DecorateOrder, BackLinksInTheOrderOfTheReferringPaths) {
  auto r = LoadRegistry(test::FixturePath("generated") + "/data", "");
  size_t lists = 0;
  for (const auto& [name, type] : r->Types) {
    for (const auto& [objectName, o] : type->Objects) {
      std::vector<std::string_view> refs;
      // Taken in the stored order, without the sorting that the backlinks helper does, since the
      // order is what is tested.
      for (const RegObject* b : o->Backlinks) refs.push_back(b->Ref);
      EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end())) << o->Ref;
      // Counts only lists of two or more, as shorter ones are sorted whatever the loader does. The
      // check at the end makes sure that enough of them were seen for the test to mean something.
      lists += refs.size() > 1;
    }
  }
  EXPECT_GT(lists, 100u);
}

TEST_F(DecorateTest, EveryValueIsSetAndCounted) {
  size_t attributes = 0, matched = 0;
  for (const auto& [name, type] : (*registry)->Types)
    for (const auto& [objectName, o] : type->Objects)
      for (const auto& a : o->Data) {
        ++attributes;
        // A link always differs from the bare name, so a value unequal to its raw value is counted
        // as matched.
        if (a.Value() != a.RawValue()) {
          ++matched;
          EXPECT_TRUE(a.Value().starts_with("[" + std::string(a.RawValue()) + "](")) << a.Value();
        }
      }
  // Has to hold before the first entry is read below.
  ASSERT_EQ(decoration->size(), 1u);
  EXPECT_EQ((*decoration)[0].Get("attributes"), std::to_string(attributes));
  EXPECT_EQ((*decoration)[0].Get("matched"), std::to_string(matched));
  // Fixed totals of the basic fixture, to be updated when an attribute is added to it or removed.
  EXPECT_EQ(attributes, 66u);
  // The back-links tested above add up to ten. ALICE-MNT's second attribute naming ALICE-KYVO is a
  // match without a back-link of its own, which makes eleven.
  EXPECT_EQ(matched, 11u);
}

}  // namespace
}  // namespace morvane
