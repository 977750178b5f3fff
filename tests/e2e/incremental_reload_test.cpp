// --IncrementalReload in the real binary: a commit reloaded from its change list, and each
// case that is left to a full load, with its one log entry; the object changed in the commit
// is served either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFallback = "Incremental reload not possible";

struct ReloadCase {
  const char* name;
  // Run in the working copy after the marked object is written; $G is git with an identity.
  std::string shell;
  std::string reason;  // empty: reloaded incrementally
};

const std::string kCommit = "$G add -A && $G commit -qm step";

std::vector<test::LogEntry> entries(test::ServerProcess& p, const std::string& msg) {
  std::vector<test::LogEntry> out;
  for (auto& e : p.Log())
    if (e.Get("msg") == msg) out.push_back(e);
  return out;
}

// Writes the object person/ALICE-KYVO naming `marker`, runs `shell` in the working copy, asks
// for a refresh, and checks that the object is served with the marker once it has ended.
void reloadAndExpectMarker(test::RunningServer& s, const std::string& marker,
                           const std::string& shell) {
  test::WriteFile(s.regDir + "/data/person/ALICE-KYVO",
                  "person:             " + marker +
                      "\nnic-hdl:            ALICE-KYVO\nmnt-by:             ALICE-MNT\n");
  ASSERT_EQ(
      test::Shell("cd '" + s.regDir +
                  "' && G='git -c user.name=test -c user.email=test@example.invalid' && " + shell),
      0);
  const size_t ended = entries(*s.proc, "Registry refresh finished").size();
  s.proc->Signal(SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (entries(*s.proc, "Registry refresh finished").size() == ended) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << s.proc->Stderr();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(test::Get(s.port, "/api/registry/person/ALICE-KYVO?raw").body.find(marker),
            std::string::npos);
}

class IncrementalReload : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(IncrementalReload, ServesTheNewCommit) {
  const ReloadCase& c = GetParam();
  auto s = test::StartServer("registry-basic", {"--AutoPull=false", "--IncrementalReload"});
  reloadAndExpectMarker(*s, std::string("Alice ") + c.name, c.shell);
  auto fallbacks = entries(*s->proc, kFallback);
  if (c.reason.empty()) {
    EXPECT_TRUE(fallbacks.empty()) << s->proc->Stderr();
    EXPECT_EQ(entries(*s->proc, "Registry reloaded incrementally").size(), 1u);
    // The look-up engine is patched from the one before, with the objects the reload replaced.
    auto patched = entries(*s->proc, "Look-up indexes patched");
    ASSERT_EQ(patched.size(), 1u) << s->proc->Stderr();
    EXPECT_NE(patched[0].Get("removed"), "0");
    EXPECT_NE(patched[0].Get("added"), "0");
  } else {
    EXPECT_TRUE(entries(*s->proc, "Look-up indexes patched").empty());
    ASSERT_EQ(fallbacks.size(), 1u) << s->proc->Stderr();
    EXPECT_EQ(fallbacks[0].Get("level"), "info");
    EXPECT_EQ(fallbacks[0].Get("reason"), c.reason);
  }
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commits, IncrementalReload,
    ::testing::Values(
        ReloadCase{"OneFile", kCommit, ""},
        // Its stat alone changes: the content is as committed.
        ReloadCase{"TouchedFile", kCommit + " && touch data/mntner/BOB-MNT", ""},
        ReloadCase{"Schema",
                   "printf 'x-note:             n\\n' >> data/schema/PERSON-SCHEMA && " + kCommit,
                   "the schema changed"},
        ReloadCase{"FilterList", ": > data/filter.txt && " + kCommit, "a filter list changed"},
        ReloadCase{"Outside", "echo readme > README && " + kCommit,
                   "a file outside the object directories changed"},
        ReloadCase{"ForcePush", "$G add -A && $G commit -q --amend -m amended",
                   "the commit does not descend from the loaded one"},
        ReloadCase{"Untracked", kCommit + " && echo x > data/person/UNTRACKED",
                   "the working copy has uncommitted changes"},
        ReloadCase{
            "Ignored",
            kCommit + " && echo data/role/IGN >> .git/info/exclude && echo x > data/role/IGN",
            "the working copy has uncommitted changes"},
        ReloadCase{"UncommittedEdit",
                   kCommit + " && echo 'x-edit:             e' >> data/mntner/BOB-MNT",
                   "the working copy has uncommitted changes"},
        ReloadCase{"Staged",
                   "$G add -A && $G commit -qm step data/person && touch data/role/NEW && $G add "
                   "data/role/NEW",
                   "the working copy has uncommitted changes"},
        ReloadCase{
            "TooMany",
            "for i in $(seq 70); do cp data/person/SHARED-KYVO data/person/P$i; done && " + kCommit,
            "too many files changed"},
        ReloadCase{"TypeDirectoryRemoved", "$G rm -rq data/role && " + kCommit,
                   "a type directory was added or removed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reload after one that listed every type directory, each seen long enough after its last
// change to be trusted (registry/dir_stamp.hpp): the directories left alone are not listed
// again, and what happens in one of them meanwhile is still found, a file that comes in the
// same second as the listing by listing it again, an edit in place by git.
class IncrementalAfterAListing : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(IncrementalAfterAListing, FindsWhatChangedInAnUnlistedDirectory) {
  const ReloadCase& c = GetParam();
  auto s = test::StartServer("registry-basic",
                             {"--AutoPull=false", "--IncrementalReload", "--LogLevel=debug"});
  // The directories were just copied: a listing is trusted only three seconds after a change.
  std::this_thread::sleep_for(3500ms);
  reloadAndExpectMarker(*s, "Alice Listed", kCommit);
  auto listings = entries(*s->proc, "Type directories listed");
  ASSERT_EQ(listings.size(), 1u) << s->proc->Stderr();
  EXPECT_EQ(listings[0].Get("unchanged"), "0");
  const std::string types = listings[0].Get("listed");

  reloadAndExpectMarker(*s, std::string("Alice ") + c.name, c.shell);
  auto fallbacks = entries(*s->proc, kFallback);
  if (!c.reason.empty()) {
    ASSERT_EQ(fallbacks.size(), 1u) << s->proc->Stderr();
    EXPECT_EQ(fallbacks[0].Get("reason"), c.reason);
    return;
  }
  EXPECT_TRUE(fallbacks.empty()) << s->proc->Stderr();
  listings = entries(*s->proc, "Type directories listed");
  ASSERT_EQ(listings.size(), 2u) << s->proc->Stderr();
  // The file of the object was written in place: no directory has changed.
  EXPECT_EQ(listings[1].Get("listed"), "0");
  EXPECT_EQ(listings[1].Get("unchanged"), types);
}

INSTANTIATE_TEST_SUITE_P(
    Commits, IncrementalAfterAListing,
    ::testing::Values(
        ReloadCase{"NothingElse", kCommit, ""},
        ReloadCase{"FileAddedToAnotherType", kCommit + " && echo x > data/role/UNTRACKED",
                   "the working copy has uncommitted changes"},
        ReloadCase{"FileAddedBesideTheCommit",
                   "$G commit -qam step && echo x > data/person/UNTRACKED",
                   "the working copy has uncommitted changes"},
        ReloadCase{"InPlaceEdit",
                   kCommit + " && echo 'x-edit:             e' >> data/mntner/BOB-MNT",
                   "the working copy has uncommitted changes"}),
    [](const auto& info) { return std::string(info.param.name); });

// A registry read from a working copy that did not hold its commit cannot be the base of the
// next reload: the file edited (or not tracked) then and changed back (or edited again) since
// is left alone by the next commit, so a reload from its change list would keep what the
// registry read then.
struct UncommittedStart {
  const char* name;
  std::string before;         // run in the working copy before the server starts
  std::string after;          // run before the next commit
  std::string path;           // the object, served as `after` left it:
  std::string present, gone;  // with this text and without that
};

class IncrementalFromUncommitted : public ::testing::TestWithParam<UncommittedStart> {};

TEST_P(IncrementalFromUncommitted, LeavesTheNextReloadToAFullLoad) {
  const UncommittedStart& c = GetParam();
  test::RunningServer s;
  s.regDir = s.dir.path() + "/registry";
  ASSERT_EQ(test::Shell("mkdir -p '" + s.regDir + "' && cp -a '" +
                        test::FixturePath("registry-basic") + "/data' '" + s.regDir + "/data'"),
            0);
  test::CommitRegistry(s.regDir);
  ASSERT_EQ(test::Shell("cd '" + s.regDir + "' && " + c.before), 0);
  s.proc = std::make_unique<test::ServerProcess>(
      std::vector<std::string>{"--RegDir", s.regDir, "--BindAddress", "127.0.0.1:0",
                               "--StaticRoot=", "--AutoPull=false", "--IncrementalReload"});
  s.port = s.proc->WaitForListening();
  ASSERT_NE(s.port, 0) << s.proc->Stderr();
  reloadAndExpectMarker(s, "Alice Uncommitted", c.after + " && " + kCommit);
  auto fallbacks = entries(*s.proc, kFallback);
  ASSERT_EQ(fallbacks.size(), 1u) << s.proc->Stderr();
  EXPECT_EQ(fallbacks[0].Get("reason"), "the loaded registry was read from uncommitted changes");
  const std::string body = test::Get(s.port, "/api/registry/" + c.path + "?raw").body;
  EXPECT_NE(body.find(c.present), std::string::npos) << body;
  EXPECT_EQ(body.find(c.gone), std::string::npos) << body;
}

INSTANTIATE_TEST_SUITE_P(
    Starts, IncrementalFromUncommitted,
    ::testing::Values(UncommittedStart{"EditedAndRestored",
                                       "sed -i 's/^admin-c: .*/admin-c:            EDITED-KYVO/' "
                                       "data/mntner/BOB-MNT",
                                       "git checkout -q -- data/mntner/BOB-MNT", "mntner/BOB-MNT",
                                       "SHARED-KYVO", "EDITED-KYVO"},
                      UncommittedStart{
                          "IgnoredAndEditedAgain",
                          "echo data/role/EXTRA-KYVO >> .git/info/exclude && "
                          "printf 'role:               Old\\nnic-hdl:            EXTRA-KYVO\\n' > "
                          "data/role/EXTRA-KYVO",
                          "printf 'role:               New\\nnic-hdl:            EXTRA-KYVO\\n' > "
                          "data/role/EXTRA-KYVO",
                          "role/EXTRA-KYVO", "New", "Old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IncrementalReloadGit, AFailingGitLeavesItToAFullLoad) {
  test::TempDir tools;
  std::string git = tools.path() + "/git";
  test::WriteFile(git, "#!/bin/sh\n[ \"$1\" = merge-base ] && exit 3\nexec /usr/bin/git \"$@\"\n");
  chmod(git.c_str(), 0755);
  auto s = test::StartServer("registry-basic",
                             {"--AutoPull=false", "--IncrementalReload", "--GitPath", git});
  reloadAndExpectMarker(*s, "Alice Git", kCommit);
  auto fallbacks = entries(*s->proc, kFallback);
  ASSERT_EQ(fallbacks.size(), 1u) << s->proc->Stderr();
  EXPECT_EQ(fallbacks[0].Get("reason"), "git merge-base failed");
  EXPECT_EQ(fallbacks[0].Get("error"), "exit status 3");
}

// Started on a directory that is no git repository yet: nothing to compare the first commit
// with.
TEST(IncrementalReloadGit, NoLoadedCommitLeavesItToAFullLoad) {
  test::TempDir dir;
  std::string reg = dir.path() + "/registry";
  ASSERT_EQ(test::Shell("mkdir -p '" + reg + "' && cp -a '" + test::FixturePath("registry-basic") +
                        "/data' '" + reg + "/data'"),
            0);
  test::ServerProcess p({"--RegDir", reg, "--BindAddress", "127.0.0.1:0",
                         "--StaticRoot=", "--AutoPull=false", "--IncrementalReload"});
  ASSERT_NE(p.WaitForListening(), 0) << p.Stderr();
  test::CommitRegistry(reg);
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForLog("Registry refresh finished", 20s)) << p.Stderr();
  auto fallbacks = entries(p, kFallback);
  ASSERT_EQ(fallbacks.size(), 1u) << p.Stderr();
  EXPECT_EQ(fallbacks[0].Get("reason"), "no loaded commit");
}

}  // namespace
}  // namespace morvane
