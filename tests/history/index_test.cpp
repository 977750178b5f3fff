// The parts of the history index that need no git: the log reader fed in pieces of every
// size, commit names and their abbreviations, the state of a file at a commit, and the
// difference of two versions' attributes.
#include "history/index.hpp"

#include <gtest/gtest.h>

#include "history/git_log.hpp"
#include "history/object_diff.hpp"
#include "registry/object_file.hpp"

namespace morvane {
namespace {

// The hashes are 40 digits long. kHashB and kHashC share their first seven digits, abcdef1, and
// part at the eighth, so a seven-digit abbreviation fits both and an eight-digit one names a
// single commit.
const std::string kHashA = "4215" + std::string(36, '1');
const std::string kHashB = "abcdef12" + std::string(32, '2');
const std::string kHashC = "abcdef13" + std::string(32, '3');
// Git prints forty zeros for the side of a change on which the file does not exist.
const std::string kZero(40, '0'), kBlob1(40, 'b'), kBlob2(40, 'c');

// Two commits as "git log" prints them for LogArguments: the second has no files, a subject
// with a colon and a name with a space; the first a file whose name holds a line feed.
std::string twoCommits() {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literals, where a plain literal would end at the first
  // one. The text is also split where a digit follows an escape: "\0" and "1700000000" in one
  // literal would begin with the octal escape \017.
  return "\x01"s + kHashA + "\0"s + "1700000000\0Ann A\0Carl C\0first: yes\0"s +
         "\n:000000 100644 "s + kZero + " " + kBlob1 + " A\0data/route/a\nb\0"s +
         ":100644 000000 "s + kBlob2 + " " + kZero + " D\0data/route/c\0"s + "\x01"s + kHashB +
         " " + kHashA + "\0"s + "1700000060\0Bob B\0Carl C\0second\0"s;
}

TEST(LogParserTest, PiecesOfAnySizeGiveTheSameCommits) {
  const std::string out = twoCommits();
  // Pieces of one byte break the log at every place it can be broken, and out.size() hands it over
  // whole, so unfinished fields have to survive from one Feed to the next.
  for (size_t piece : {1ul, 2ul, 7ul, 64ul, out.size()}) {
    LogParser p;
    std::vector<LogCommit> got;
    auto emit = [&](LogCommit& c) { got.push_back(c); };
    for (size_t at = 0; at < out.size(); at += piece)
      ASSERT_TRUE(p.Feed(std::string_view(out).substr(at, piece), emit)) << p.Error();
    // No marker follows the last commit, so its end is known only here; the commits are counted
    // after Finish for that reason.
    ASSERT_TRUE(p.Finish(emit)) << p.Error();
    ASSERT_EQ(got.size(), 2u) << piece;
    EXPECT_EQ(got[0].hash, kHashA);
    EXPECT_TRUE(got[0].parents.empty());
    EXPECT_EQ(got[0].subject, "first: yes");
    ASSERT_EQ(got[0].changes.size(), 2u);
    EXPECT_EQ(got[0].changes[0].status, 'A');
    EXPECT_EQ(got[0].changes[0].path, "data/route/a\nb");
    EXPECT_EQ(got[0].changes[0].blob, kBlob1);
    // A deletion names the object the file had.
    EXPECT_EQ(got[0].changes[1].status, 'D');
    EXPECT_EQ(got[0].changes[1].blob, kBlob2);
    EXPECT_EQ(got[1].parents, std::vector<std::string>{kHashA});
    EXPECT_EQ(got[1].time, 1700000060);
    EXPECT_EQ(got[1].author, "Bob B");
    EXPECT_TRUE(got[1].changes.empty());
  }
}

TEST(LogParserTest, OutputThatIsNoLogIsRefused) {
  using namespace std::string_literals;
  // The cases go wrong at different places: text before any commit marker, a hash that is not
  // hexadecimal, a time that is not a number and, after a whole header, an entry that does not
  // begin like a change.
  const std::string cases[] = {"fatal: bad revision\n\0"s, "\x01nothex\0"s,
                               "\x01"s + kHashA + "\0soon\0"s,
                               "\x01"s + kHashA + "\0"s + "1\0a\0b\0s\0x\0"s};
  for (const std::string& c : cases) {
    LogParser p;
    auto emit = [](LogCommit&) {};
    // Either call may be the one that refuses the text; Finish is not called once Feed has
    // returned false.
    EXPECT_FALSE(p.Feed(c, emit) && p.Finish(emit)) << c;
  }
}

std::shared_ptr<const HistoryIndex> threeCommits() {
  HistoryBuilder b(nullptr);
  LogCommit c;
  c.hash = kHashA;
  // Of these five only data/route/x is an object file: the others lie directly in data/, one level
  // too deep, behind a leading dot or outside data/.
  c.changes = {{'A', "data/route/x", kBlob1},
               {'A', "data/filter.txt", kBlob1},
               {'A', "data/route/sub/y", kBlob1},
               {'A', "data/route/.hidden", kBlob1},
               {'A', "README", kBlob1}};
  b.Add(c);
  c.hash = kHashB;
  c.changes = {{'D', "data/route/x", kBlob1}};
  b.Add(c);
  c.hash = kHashC;
  c.changes = {{'A', "data/route/x", kBlob2}, {'M', "data/dns/example", kBlob1}};
  b.Add(c);
  return b.Finish();
}

// An abbreviation needs at least seven digits: 4215111 finds kHashA, while 421511, also its
// beginning, finds nothing. Letter case does not matter, and a 41st digit or a letter outside
// hexadecimal rules a name out.
TEST(HistoryIndexTest, CommitsAreFoundByTheirHashesAndUnambiguousAbbreviations) {
  auto x = threeCommits();
  struct Case {
    std::string name;
    HistoryIndex::Found found;
    uint32_t commit;
  } cases[] = {
      {kHashA, HistoryIndex::Found::Yes, 0},          {"4215111", HistoryIndex::Found::Yes, 0},
      {"ABCDEF12", HistoryIndex::Found::Yes, 1},      {kHashC, HistoryIndex::Found::Yes, 2},
      {"abcdef1", HistoryIndex::Found::Ambiguous, 0}, {"421511", HistoryIndex::Found::No, 0},
      {"4215112", HistoryIndex::Found::No, 0},        {kHashA + "1", HistoryIndex::Found::No, 0},
      {"42151zz", HistoryIndex::Found::No, 0},
  };
  for (const Case& c : cases) {
    // No commit has number 99, so a Yes that leaves the number unset shows up.
    uint32_t got = 99;
    EXPECT_EQ(x->FindCommit(c.name, got), c.found) << c.name;
    if (c.found == HistoryIndex::Found::Yes) {
      EXPECT_EQ(got, c.commit) << c.name;
    }
  }
  EXPECT_EQ(x->Hex(1), kHashB);
}

TEST(HistoryIndexTest, OnlyObjectFilesAreIndexedAndTheirStateIsKnownAtEachCommit) {
  auto x = threeCommits();
  EXPECT_EQ(x->Paths(), 2u);
  uint32_t p = 0, none = 0;
  ASSERT_TRUE(x->FindPath("route/x", p));
  for (const char* other : {"filter.txt", "route/sub/y", "route/.hidden", "README", "route/y"})
    EXPECT_FALSE(x->FindPath(other, none)) << other;
  EXPECT_TRUE(x->ExistsAt(p, 0));
  EXPECT_FALSE(x->ExistsAt(p, 1));
  EXPECT_TRUE(x->ExistsAt(p, 2));
  std::string blob;
  EXPECT_TRUE(x->BlobAt(p, 0, blob));
  EXPECT_EQ(blob, kBlob1);
  EXPECT_FALSE(x->BlobAt(p, 1, blob));
  EXPECT_TRUE(x->BlobAt(p, 2, blob));
  EXPECT_EQ(blob, kBlob2);
  ASSERT_TRUE(x->FindPath("dns/example", p));
  // The first known change of this path is in commit 2. Although that is a modification, the file
  // counts as absent before it.
  EXPECT_FALSE(x->ExistsAt(p, 1));
  EXPECT_EQ(x->CommitChanges(2).size(), 2u);
}

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<const RegAttribute*>& a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto* x : a) out.emplace_back(x->Key(), x->RawValue());
  return out;
}

// Equal attributes cancel one for one wherever they stand: two old "a: 1" against one new leave a
// single "a: 1" removed. A changed value is a removal and an addition.
TEST(ObjectDiffTest, RemovedAndAddedAreTheMultisetDifferenceInFileOrder) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* old;
    const char* now;
    P removed, added;
  } cases[] = {
      {"a: 1\nb: 2\n", "a: 1\nb: 2\n", {}, {}},
      {"a: 1\nb: 2\n", "b: 2\na: 1\n", {}, {}},
      {"a: 1\na: 1\nb: 2\n", "a: 1\nb: 3\n", {{"a", "1"}, {"b", "2"}}, {{"b", "3"}}},
      {"x: 9\na: 1\n", "a: 1\nz: 8\ny: 7\n", {{"x", "9"}}, {{"z", "8"}, {"y", "7"}}},
      {"", "a: 1\n", {}, {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    Arena arena;
    // Values start at column 20.
    auto column = [](std::string s) {
      std::string out;
      for (size_t at = 0; at < s.size();) {
        // Lines in the table must end in a line feed; without one, npos + 1 would wrap to 0 and
        // start the text again.
        size_t eol = s.find('\n', at);
        std::string line = s.substr(at, eol - at);
        size_t colon = line.find(':');
        // For "a: 1" the colon is at 1, so two characters and 18 spaces come before the value.
        out += line.substr(0, colon + 1) + std::string(19 - colon, ' ') + line.substr(colon + 2) +
               "\n";
        at = eol + 1;
      }
      return out;
    };
    auto old = parseAttributes(column(c.old), "old", arena);
    auto now = parseAttributes(column(c.now), "now", arena);
    AttributeDiff d = DiffAttributes(old, now);
    EXPECT_EQ(pairs(d.removed), c.removed) << c.old << "->" << c.now;
    EXPECT_EQ(pairs(d.added), c.added) << c.old << "->" << c.now;
  }
}

}  // namespace
}  // namespace morvane
