// The history index built by the real git from the scripted history, checked against what
// "git log --first-parent --name-status" says of every object file: from nothing, step by
// step, after a force-push, in a shallow clone; and the authors of a merge's changes.
#include "history/indexer.hpp"

#include <gtest/gtest.h>

#include "history/history_fixture.hpp"

namespace morvane {
namespace {

using Versions = std::map<std::string, std::vector<std::pair<std::string, char>>>;

// Gives the index the same shape as GitVersions, so that the two maps can be compared whole.
// PathChanges runs from the oldest change to the newest and is therefore read backwards. The
// letter relies on the change kinds being numbered in the order added, modified, deleted.
Versions indexVersions(const HistoryIndex& x) {
  Versions out;
  for (uint32_t p = 0; p < x.Paths(); ++p) {
    auto& list = out[std::string(x.Path(p))];
    auto changes = x.PathChanges(p);
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
      list.emplace_back(x.Hex(EntryIndex(*it)), "AMD"[static_cast<int>(EntryKind(*it))]);
  }
  return out;
}

std::vector<std::string> indexCommits(const HistoryIndex& x) {
  std::vector<std::string> out;
  // The test comes before the decrement, so commit 0 is still listed and an index without commits
  // gives an empty list.
  for (uint32_t c = x.Commits(); c-- > 0;) out.push_back(x.Hex(c));
  return out;
}

std::vector<std::string> gitCommits(const std::string& dir, const std::string& rev = "HEAD") {
  std::vector<std::string> out;
  std::string text = test::Git(dir, "log --first-parent --format=%H " + rev);
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    out.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return out;
}

// GoogleTest makes a new fixture object for each test, so a test may rewrite the repository
// without changing what another sees. tmp has to stay declared before repo, whose path is built
// from it.
class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::MakeHistory(repo); }
  // Lets git resolve the revision, brings the indexer to that commit and returns the index
  // published for it. The shared pointer keeps that index alive after a later Update publishes
  // another.
  std::shared_ptr<const HistoryIndex> indexAt(HistoryIndexer& x, const std::string& rev) {
    std::string hash = test::Git(repo, "rev-parse " + rev);
    EXPECT_TRUE(x.Update(hash)) << x.LastError();
    auto snap = x.Current();
    EXPECT_EQ(snap->tip, hash);
    return snap->index;
  }
  void expectLikeGit(const HistoryIndex& x, const std::string& dir, const std::string& rev) {
    EXPECT_EQ(indexCommits(x), gitCommits(dir, rev));
    EXPECT_EQ(indexVersions(x), test::GitVersions(dir, rev));
  }

  test::TempDir tmp;
  std::string repo = tmp.path() + "/registry";
};

TEST_F(IndexerTest, FromNothingEveryFileHasTheVersionsGitLogLists) {
  HistoryIndexer indexer("/usr/bin/git", repo);
  auto x = indexAt(indexer, "HEAD");
  expectLikeGit(*x, repo, "HEAD");
  // Added, changed twice, deleted and re-added; the rename is a deletion and an addition.
  std::string kinds;
  // Versions come newest first, so ADMMA reads backwards in time: added again, deleted, changed
  // twice, added.
  for (auto& [hash, kind] : indexVersions(*x)["person/EVE-KYVO"]) kinds += kind;
  EXPECT_EQ(kinds, "ADMMA");
  EXPECT_EQ(indexVersions(*x)["person/ALICE-KYVO"].front().second, 'D');
  EXPECT_EQ(indexVersions(*x)["person/ALICIA-KYVO"].front().second, 'A');
  EXPECT_EQ(indexer.Indexed(), x->Commits());
  EXPECT_EQ(indexer.Total(), x->Commits());
}

TEST_F(IndexerTest, StepByStepGivesTheIndexMadeFromNothing) {
  HistoryIndexer stepwise("/usr/bin/git", repo);
  // Each revision is an ancestor of the next, so the first-parent line grows by one commit, then
  // by four, then by two.
  for (const char* rev : {"HEAD~7", "HEAD~6", "HEAD~2", "HEAD"}) {
    auto x = indexAt(stepwise, rev);
    expectLikeGit(*x, repo, rev);
  }
  HistoryIndexer whole("/usr/bin/git", repo);
  auto a = stepwise.Current()->index, b = indexAt(whole, "HEAD");
  EXPECT_EQ(indexVersions(*a), indexVersions(*b));
  // The path and commit numbers of b are used on a as they stand, so this also needs both indexes
  // to number them alike.
  for (uint32_t p = 0; p < b->Paths(); ++p)
    for (uint32_t e : b->PathChanges(p))
      EXPECT_EQ(a->ChangeAuthor(EntryIndex(e), p), b->ChangeAuthor(EntryIndex(e), p));
}

TEST_F(IndexerTest, ALineReadInPiecesSideBySideGivesTheSameIndex) {
  HistoryIndexer pieces("/usr/bin/git", repo, 2);
  auto x = indexAt(pieces, "HEAD");
  expectLikeGit(*x, repo, "HEAD");
  HistoryIndexer whole("/usr/bin/git", repo);
  EXPECT_EQ(indexVersions(*x), indexVersions(*indexAt(whole, "HEAD")));
  uint32_t merge = 0;
  // HEAD~1 is the merge; the author from its merged side has to be found in this mode too.
  ASSERT_EQ(x->FindCommit(test::Git(repo, "rev-parse HEAD~1"), merge), HistoryIndex::Found::Yes);
  uint32_t bob = 0;
  ASSERT_TRUE(x->FindPath("mntner/BOB-MNT", bob));
  EXPECT_EQ(x->ChangeAuthor(merge, bob), "Sam Side");
}

TEST_F(IndexerTest, AForcePushRebuildsFromTheNewLine) {
  HistoryIndexer indexer("/usr/bin/git", repo);
  indexAt(indexer, "HEAD");
  // The branch is rewritten from the deletion on: the old tip is no ancestor of the new one.
  ASSERT_EQ(test::Shell("cd '" + repo +
                        "' && git reset -q --hard HEAD~6 && echo 'remarks:            new' >> "
                        "data/mntner/BOB-MNT && git -c user.name=R -c user.email=r@x commit -qam "
                        "rewritten"),
            0);
  auto x = indexAt(indexer, "HEAD");
  expectLikeGit(*x, repo, "HEAD");
  // The rename to ALICIA-KYVO came after the commit reset to, so a path kept from the old line
  // would show here.
  EXPECT_EQ(indexVersions(*x).count("person/ALICIA-KYVO"), 0u);
  // Back to an ancestor of the indexed tip: the commits after it are gone from the index.
  x = indexAt(indexer, "HEAD~2");
  // One commit was put on the old HEAD~6, so HEAD~2 now names what was HEAD~7.
  expectLikeGit(*x, repo, "HEAD~2");
}

TEST_F(IndexerTest, AShallowCloneServesWhatItHolds) {
  std::string shallow = tmp.path() + "/shallow";
  ASSERT_EQ(test::Shell("git clone -q --depth 3 'file://" + repo + "' '" + shallow + "'"), 0);
  HistoryIndexer indexer("/usr/bin/git", shallow);
  std::string hash = test::Git(shallow, "rev-parse HEAD");
  ASSERT_TRUE(indexer.Update(hash)) << indexer.LastError();
  auto x = indexer.Current()->index;
  EXPECT_EQ(indexCommits(*x), gitCommits(shallow));
  ASSERT_EQ(x->Commits(), 3u);
  // The oldest commit reachable holds every object file: each is added there.
  size_t objects = 0;
  // Git treats the oldest commit of a shallow clone as having no parent, so the log from there
  // lists one addition for each object file and the sum is their number.
  for (auto& [path, versions] : test::GitVersions(shallow, x->Hex(0))) objects += versions.size();
  EXPECT_EQ(x->CommitChanges(0).size(), objects);
  for (uint32_t e : x->CommitChanges(0)) EXPECT_EQ(EntryKind(e), ChangeKind::Added);
}

TEST_F(IndexerTest, AMergesChangesAreByTheLatestAuthorOnTheMergedSide) {
  HistoryIndexer indexer("/usr/bin/git", repo);
  auto x = indexAt(indexer, "HEAD");
  uint32_t merge = 0;
  ASSERT_EQ(x->FindCommit(test::Git(repo, "rev-parse HEAD~1"), merge), HistoryIndex::Found::Yes);
  // The author is found for each path, not once for the merge: these two files have different
  // authors on the merged side, while the commit itself keeps Mia Merger.
  struct Case {
    const char* path;
    const char* author;
  } cases[] = {{"mntner/BOB-MNT", "Sam Side"}, {"role/SIDE-KYVO", "Tom Side"}};
  for (const Case& c : cases) {
    uint32_t p = 0;
    ASSERT_TRUE(x->FindPath(c.path, p)) << c.path;
    EXPECT_EQ(x->ChangeAuthor(merge, p), c.author) << c.path;
    EXPECT_EQ(x->Text(x->Commit(merge).author), "Mia Merger");
    EXPECT_EQ(x->Text(x->Commit(merge).committer), "Carl Committer");
  }
  // Elsewhere the commit's own author.
  uint32_t eve = 0;
  ASSERT_TRUE(x->FindPath("person/EVE-KYVO", eve));
  auto changes = x->PathChanges(eve);
  // Oldest first the kinds are AMMDA, so entry 1 is the first modification.
  EXPECT_EQ(x->ChangeAuthor(EntryIndex(changes[1]), eve), "Frank Fixer");
}

TEST_F(IndexerTest, AFailingGitLeavesThePublishedIndex) {
  HistoryIndexer indexer("/usr/bin/git", repo);
  auto x = indexAt(indexer, "HEAD~1");
  // Well formed, but not a commit of this repository, so the update has to fail.
  EXPECT_FALSE(indexer.Update("0123456789012345678901234567890123456789"));
  EXPECT_EQ(indexer.GetState(), HistoryIndexer::State::Failed);
  EXPECT_FALSE(indexer.LastError().empty());
  // Compares pointers: the same index has to stay published, not one rebuilt with equal content.
  EXPECT_EQ(indexer.Current()->index, x);
}

}  // namespace
}  // namespace morvane
