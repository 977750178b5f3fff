#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

TEST(TextTest, SpaceAt) {
  struct Case {
    std::string text;
    size_t len;
  } cases[] = {
      {" x", 1},          {"\t", 1},           {"\n", 1},          {"\v", 1},
      {"\f", 1},          {"\r", 1},           {"\xC2\x85", 2},    {"\xC2\xA0", 2},
      {"\xE1\x9A\x80", 3}, {"\xE2\x80\x80", 3}, {"\xE2\x80\x8A", 3}, {"\xE2\x80\xA8", 3},
      {"\xE2\x80\xA9", 3}, {"\xE2\x80\xAF", 3}, {"\xE2\x81\x9F", 3}, {"\xE3\x80\x80", 3},
      {"x", 0},           {"\xC3\xA9", 0},     {"\xE2\x80\x8B", 0}, {"\xE2\x80", 0},
      {"\xC2", 0},        {"", 0},             {std::string(1, '\0'), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SpaceAt(c.text, 0), c.len) << c.text;
  EXPECT_EQ(SpaceAt("ab\xE3\x80\x80", 2), 3u);
  EXPECT_EQ(SpaceAt("ab", 5), 0u);
}

TEST(FsTest, InsideRoot) {
  test::TempDir tmp;
  tmp.Write("root/a/file", "x");
  tmp.Write("root-sibling/file", "x");
  std::string root = RealPath(tmp.path() + "/root");
  ASSERT_FALSE(root.empty());
  fs::create_symlink(tmp.path() + "/root-sibling/file", root + "/out");
  fs::create_symlink("a/file", root + "/in");

  std::string resolved = "unchanged";
  EXPECT_TRUE(InsideRoot(root + "/a/file", root, resolved));
  EXPECT_EQ(resolved, root + "/a/file");
  EXPECT_TRUE(InsideRoot(root + "/in", root, resolved));
  EXPECT_EQ(resolved, root + "/a/file");
  EXPECT_FALSE(InsideRoot(root + "/out", root, resolved));
  EXPECT_FALSE(InsideRoot(root + "/../root-sibling/file", root, resolved));
  EXPECT_TRUE(InsideRoot(root, root, resolved));  // the root itself is within it
  resolved = "unchanged";
  EXPECT_TRUE(InsideRoot(root + "/missing", root, resolved));
  EXPECT_EQ(resolved, "unchanged");
  EXPECT_TRUE(InsideRoot(root + "/a/file", "/", resolved));
}

}  // namespace
}  // namespace morvane
