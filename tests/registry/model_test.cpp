// Registry paths and the look-ups of objects and attributes.
#include <gtest/gtest.h>

#include "registry/registry.hpp"
#include "registry_fixture.hpp"
#include "support/registry_builder.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

// Checks how a registry path is joined and split, then how objects are found by path and
// attributes by key. The path test needs no registry. The look-up tests share a fixture that
// builds a new two-object registry before each of them.
TEST(RegistryPathTest, MakeAndSplit) {
  EXPECT_EQ(RegistryMakePath("inetnum", "172.20.0.0_16"), "inetnum/172.20.0.0_16");
  EXPECT_EQ(RegistryMakePath("", ""), "/");

  // Only a path with exactly one slash yields parts: "noslash" and "a/b/c" both split into two
  // empty strings, the same result as "/".
  struct Case {
    std::string_view path, type, object;
  } cases[] = {
      {"inetnum/172.20.0.0_16", "inetnum", "172.20.0.0_16"},
      {"/", "", ""},
      {"person/", "person", ""},
      {"/X", "", "X"},
      {"noslash", "", ""},
      {"a/b/c", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [t, o] = RegistrySplitPath(c.path);
    EXPECT_EQ(t, c.type) << c.path;
    EXPECT_EQ(o, c.object) << c.path;
  }
}

// A registry by hand: one type with two objects.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RegistryBuilder b;
    // Taken before the second Add and Build, so the address has to survive both: GetObject is
    // later expected to return this very pointer.
    a = b.Add("mntner", "A-MNT", {{"mntner", "A-MNT"}, {"auth", "one"}, {"auth", "two"}}).Last();
    b.Add("mntner", "B-MNT", {{"mntner", "B-MNT"}});
    registry = b.Build();
  }

  std::shared_ptr<const Registry> registry;
  const RegObject* a = nullptr;
};

TEST_F(LookupTest, GetObject) {
  test::LogCapture log;
  EXPECT_EQ(registry->GetObject("mntner/A-MNT"), a);
  EXPECT_EQ(registry->GetObject("mntner/a-mnt"), nullptr);
  EXPECT_EQ(registry->GetObject("mntner/C-MNT"), nullptr);
  EXPECT_EQ(registry->GetObject("person/A-MNT"), nullptr);
  EXPECT_EQ(registry->GetObject("mntner/A-MNT/x"), nullptr);
  EXPECT_EQ(registry->GetObject("A-MNT"), nullptr);
  // A missed look-up by path answers nullptr and logs nothing, unlike GetSingleKey.
  EXPECT_EQ(log.Text(), "");
}

TEST_F(LookupTest, GetKeyKeepsFileOrderAndCase) {
  auto auth = a->GetKey("auth");
  // Stops the test on a wrong count, before auth[1] could read past the end.
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0]->RawValue(), "one");
  EXPECT_EQ(auth[1]->RawValue(), "two");
  EXPECT_TRUE(a->GetKey("Auth").empty());
  EXPECT_TRUE(a->GetKey("missing").empty());
}

TEST_F(LookupTest, GetSingleKeyNeedsExactlyOne) {
  log::SetLevel(log::Level::Info);
  test::LogCapture log;
  const RegAttribute* single = a->GetSingleKey("mntner");
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->RawValue(), "A-MNT");
  EXPECT_TRUE(log.Entries().empty());

  for (std::string key : {"auth", "missing"}) {
    // Without this the second pass would find two entries, its own and the one for "auth".
    log.Clear();
    EXPECT_EQ(a->GetSingleKey(key), nullptr) << key;
    auto entries = log.Find("Unable to find unique key in object");
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].Get("level"), "error");
    EXPECT_EQ(entries[0].Get("key"), key);
    EXPECT_EQ(entries[0].Get("object"), "mntner/A-MNT");
  }
}

}  // namespace
}  // namespace morvane
