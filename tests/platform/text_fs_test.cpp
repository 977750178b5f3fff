/*
 * Tests the byte-level text helpers and the file system helpers. The text cases pin down where
 * white space is recognised and that case folding touches ASCII letters alone. The file cases
 * build small trees with symbolic links in a temporary directory and check how paths are resolved
 * against a root and how a directory is listed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// SpaceAt gives the length in bytes of the white space character that starts at an offset, or 0 if
// none does. The rows after "x" are near misses: "\xE2\x80\x8B" is one past the accepted
// "\xE2\x80\x8A", and "\xE2\x80" and "\xC2" are cut short, so they must not count.
TEST(TextTest, SpaceAt) {
  struct Case {
    std::string text;
    size_t len;
  } cases[] = {
      {" x", 1},
      {"\t", 1},
      {"\n", 1},
      {"\v", 1},
      {"\f", 1},
      {"\r", 1},
      {"\xC2\x85", 2},
      {"\xC2\xA0", 2},
      {"\xE1\x9A\x80", 3},
      {"\xE2\x80\x80", 3},
      {"\xE2\x80\x8A", 3},
      {"\xE2\x80\xA8", 3},
      {"\xE2\x80\xA9", 3},
      {"\xE2\x80\xAF", 3},
      {"\xE2\x81\x9F", 3},
      {"\xE3\x80\x80", 3},
      {"x", 0},
      {"\xC3\xA9", 0},
      {"\xE2\x80\x8B", 0},
      {"\xE2\x80", 0},
      {"\xC2", 0},
      {"", 0},
      {std::string(1, '\0'), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SpaceAt(c.text, 0), c.len) << c.text;
  // The offset counts bytes, and one beyond the end gives 0 rather than a read outside the text.
  EXPECT_EQ(SpaceAt("ab\xE3\x80\x80", 2), 3u);
  EXPECT_EQ(SpaceAt("ab", 5), 0u);
}

TEST(FsTest, InsideRoot) {
  test::TempDir tmp;
  tmp.Write("root/a/file", "x");
  // The sibling's path begins with the same characters as the root's, so a comparison that ignored
  // the slash after "root" would let it in.
  tmp.Write("root-sibling/file", "x");
  // Resolved first, since the temporary directory may itself lie behind a link and the expected
  // paths below are resolved ones.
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
  // A path that does not exist counts as inside but leaves `resolved` as it was, so a true result
  // alone does not mean that `resolved` was set.
  EXPECT_TRUE(InsideRoot(root + "/missing", root, resolved));
  EXPECT_EQ(resolved, "unchanged");
  // The root "/" already ends in a slash; adding another before comparing would match nothing.
  EXPECT_TRUE(InsideRoot(root + "/a/file", "/", resolved));
}

TEST(TextTest, EqualFoldAndAppendNumber) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("Host", "Hos"));
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9"));  // ASCII letters only
  std::string out = "n=";
  AppendNumber(out, 0);
  // The largest 64-bit unsigned value. Both numbers are appended to what is there, so the 0 stands
  // directly before the 1.
  AppendNumber(out, 18446744073709551615u);
  EXPECT_EQ(out, "n=018446744073709551615");
}

// The one ASCII folding family: letters A-Z alone fold, every other byte (UTF-8 included)
// compares as it is, and an order agrees with equality.
TEST(TextTest, AsciiFolding) {
  // The orders are exactly -1, 0 or 1, as they are compared for equality. "Z" sorts before
  // "\xC3\xA9" because 'z' is 0x7A and bytes compare as unsigned; signed characters would turn
  // that round.
  struct Case {
    std::string_view a, b;
    int order;  // of the lower-case forms
  } cases[] = {
      {"KYVO-MNT", "kyvo-mnt", 0},
      {"AS-X", "as-y", -1},
      {"b", "A", 1},
      {"a", "ab", -1},
      {"", "", 0},
      {"[", "a", -1},  // '[' < 'a', > 'A'
      {"\xC3\x89", "\xC3\xA9", -1},
      {"Z", "\xC3\xA9", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareFold(c.a, c.b), c.order) << c.a << " " << c.b;
    // Swapping the arguments must turn the sign, which a sort relies on.
    EXPECT_EQ(CompareFold(c.b, c.a), -c.order) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.a, c.b), c.order == 0) << c.a << " " << c.b;
  }
  EXPECT_TRUE(HasPrefixFold("AS-KYVO", "as-"));
  EXPECT_FALSE(HasPrefixFold("A", "as"));
  std::string low = "reused buffer";
  // The buffer's old content is replaced, not appended to.
  LowerAscii("AS-Kyvo_\xC3\x89", low);
  EXPECT_EQ(low, "as-kyvo_\xC3\x89");
  EXPECT_EQ(LowerAscii('Q'), 'q');
  // '@' is the byte just before 'A', so it catches a range that starts one too early.
  EXPECT_EQ(LowerAscii('@'), '@');
  EXPECT_EQ(TrimBlanks(" \t a b\t "), "a b");
  EXPECT_EQ(TrimBlanks(" \r\n"), "\r\n");  // blanks and tabs only
  EXPECT_EQ(TrimBlanks("\t"), "");
}

// Names in byte order, "." and ".." left out, links not followed; a directory that cannot be
// read gives its errno.
TEST(FsTest, ListDirectory) {
  test::TempDir tmp;
  tmp.Write("d/b", "x");
  tmp.Write("d/.hidden", "x");
  tmp.Write("d/sub/file", "x");
  // Points to a directory, yet must be listed as a link.
  fs::create_symlink("sub", tmp.path() + "/d/A-link");
  std::string names;
  std::vector<DirEntry> entries;
  int err = 0;
  ASSERT_TRUE(ListDirectory(tmp.path() + "/d", names, entries, err));
  std::vector<std::pair<std::string, DirEntry::Kind>> got;
  for (const auto& e : entries) got.emplace_back(e.name, e.kind);
  using K = DirEntry::Kind;
  // Byte order puts '.' before 'A' and capitals before small letters. The file within "sub" is
  // absent because the listing does not descend.
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, K>>{
          {".hidden", K::Other}, {"A-link", K::Link}, {"b", K::Other}, {"sub", K::Directory}}));
  EXPECT_FALSE(ListDirectory(tmp.path() + "/missing", names, entries, err));
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace morvane
