// Git synchronisation against real repositories: a bare origin, the server's working copy and
// a second clone that pushes new commits. Also the refresh timer's schedule.
#include "registry/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "registry/current.hpp"
#include "registry_fixture.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGit = "/usr/bin/git";
// Has a space at both ends because it goes between "git" and "commit". Giving the identity with
// the command lets the commit work on a machine without a git configuration.
const std::string kIdentity = " -c user.name=test -c user.email=test@example.invalid ";

// Quotes a path for the shell; s must not contain a single quote itself.
std::string q(const std::string& s) {
  return "'" + s + "'";
}

// Uses the function under test, so a failed git log yields an empty string here too; the first
// test pins the form of a good hash.
std::string headOf(const std::string& repo) {
  return getCommitHash(repo, kGit);
}

struct Repos {
  test::TempDir dir;
  std::string origin = dir.path() + "/origin.git";
  std::string work = dir.path() + "/work";
  std::string other = dir.path() + "/other";
  std::string first;

  // Commits travel one way: other pushes to the bare origin, and work gets them from there by a
  // tick or a pull. EXPECT is used because ASSERT contains a return that does not compile in a
  // constructor.
  Repos() {
    test::MakeGitRegistry("registry-basic", dir.path() + "/seed");
    EXPECT_EQ(test::Shell("cd " + q(dir.path()) +
                          " && git clone -q --bare seed origin.git && git clone -q " +
                          "origin.git work && git clone -q origin.git other"),
              0);
    first = headOf(work);
  }
  // Commits a new object file in the second clone and pushes it to the origin.
  std::string push(const std::string& rel, const std::string& text) {
    test::WriteFile(other + "/data/" + rel, text);
    EXPECT_EQ(test::Shell("cd " + q(other) + " && git add -A && git" + kIdentity +
                          "commit -q -m change && git push -q origin HEAD 2>/dev/null"),
              0);
    return headOf(other);
  }
  // RefreshTick is called directly, so no test waits for the ten minutes. gitPath can name a
  // script instead, which lets a test make git fail, hang or print a lot.
  RefreshSettings settings(bool autoPull, const std::string& gitPath = kGit) const {
    return {.refresh = 10min,
            .autoPull = autoPull,
            .regDir = work,
            .gitPath = gitPath,
            .branch = "master",
            .dataPath = work + "/data"};
  }
  // The state after start-up: the working copy's hash and its registry are current.
  void load() {
    // The previous commit and the current registry belong to the process and outlast a test, so
    // both are set anew. The hash comes first because the reload takes it from PreviousCommit().
    SetPreviousCommit(headOf(work));
    reloadRegistry(work + "/data", PreviousCommit());
  }
};

class SyncTest : public ::testing::Test {
 protected:
  // Lets entries at debug level reach the captures. The level holds for the whole process, hence
  // the return to Info in TearDown.
  void SetUp() override { log::SetLevel(log::Level::Debug); }
  void TearDown() override { log::SetLevel(log::Level::Info); }
};

TEST_F(SyncTest, CommitHashIsTheTrimmedOutputOfGitLog) {
  Repos r;
  EXPECT_EQ(r.first.size(), 40u);
  EXPECT_EQ(r.first.find_first_not_of("0123456789abcdef"), std::string::npos);

  test::TempDir plain;
  test::LogCapture log;
  // Outside a repository git exits with 128; the caller gets an empty hash and the reason goes to
  // the log.
  EXPECT_EQ(getCommitHash(plain.path(), kGit), "");
  auto failed = log.Find("Failed to execute git log");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("level"), "error");
  EXPECT_EQ(failed[0].Get("error"), "exit status 128");
  EXPECT_EQ(failed[0].Get("gitPath"), kGit);
  EXPECT_EQ(failed[0].Get("regDir"), plain.path());
}

// The push alone changes nothing in the working copy. The tick fetches, resets, compares the new
// hash with the previous one and reloads on a difference.
TEST_F(SyncTest, NewCommitInOriginIsPickedUpByOneTick) {
  Repos r;
  r.load();
  auto before = CurrentRegistry();
  std::string second =
      r.push("person/NEW-KYVO", test::ObjectText({{"person", "New"}, {"nic-hdl", "NEW-KYVO"}}));
  ASSERT_NE(second, r.first);

  test::LogCapture log;
  testing::internal::CaptureStdout();
  RefreshTick(r.settings(true));
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(log.Find("Refresh Timer").size(), 1u);
  auto changed = log.Find("Registry has changed, refresh started");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Get("level"), "info");
  EXPECT_EQ(changed[0].Get("current"), second);
  EXPECT_EQ(changed[0].Get("previous"), r.first);
  EXPECT_EQ(PreviousCommit(), second);
  auto now = CurrentRegistry();
  ASSERT_NE(now, before);
  EXPECT_EQ(now->Commit, second);
  EXPECT_NE(now->GetObject("person/NEW-KYVO"), nullptr);
  // The reload publishes a new object and leaves the old one as it was, so a reader that still
  // holds it goes on with consistent data.
  EXPECT_EQ(before->GetObject("person/NEW-KYVO"), nullptr);
  // The outputs exactly as git wrote them, each after its label and nothing added.
  EXPECT_TRUE(out.starts_with("Git Fetch: Git Reset: HEAD is now at " + second.substr(0, 7)))
      << out;
  // The one line end is that of git reset: the fetch wrote nothing to its standard output, so the
  // two labels stand side by side.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // Nothing new: only the timer entry and the two outputs, no reload.
  log.Clear();
  testing::internal::CaptureStdout();
  RefreshTick(r.settings(true));
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("Git Fetch: Git Reset: HEAD is now at ")) << out;
  EXPECT_TRUE(log.Find("Registry has changed, refresh started").empty());
  EXPECT_TRUE(log.Find("Reloading registry").empty());
  EXPECT_EQ(CurrentRegistry(), now);
}

TEST_F(SyncTest, WithoutAutoPullOnlyTheWorkingCopyCounts) {
  Repos r;
  r.load();
  r.push("person/NEW-KYVO", test::ObjectText({{"person", "New"}}));
  test::LogCapture log;
  testing::internal::CaptureStdout();
  RefreshTick(r.settings(false));
  // Without autoPull neither fetch nor reset runs, so nothing is printed and the working copy
  // stays at the first commit although the origin is ahead.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.Find("Refresh Timer").size(), 1u);
  EXPECT_EQ(CurrentRegistry()->Commit, r.first);

  // Something else moves the working copy: the next tick notices.
  ASSERT_EQ(test::Shell("cd " + q(r.work) + " && git pull -q 2>/dev/null"), 0);
  RefreshTick(r.settings(false));
  EXPECT_EQ(CurrentRegistry()->Commit, headOf(r.other));
  EXPECT_NE(CurrentRegistry()->GetObject("person/NEW-KYVO"), nullptr);
}

// After a failed fetch the reset still finds the remote branch as it was last fetched, so the hash
// stays the same and nothing reloads. The failed command prints no label either.
TEST_F(SyncTest, FailedFetchStillResets) {
  Repos r;
  r.load();
  auto before = CurrentRegistry();
  ASSERT_EQ(test::Shell("cd " + q(r.work) + " && git remote set-url origin " +
                        q(r.dir.path() + "/gone.git")),
            0);
  test::LogCapture log;
  testing::internal::CaptureStdout();
  RefreshTick(r.settings(true));
  std::string out = testing::internal::GetCapturedStdout();
  auto failed = log.Find("Failed to execute git fetch");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("error"), "exit status 128");
  EXPECT_EQ(failed[0].Get("gitPath"), kGit);
  EXPECT_EQ(failed[0].Get("regDir"), r.work);
  EXPECT_TRUE(out.starts_with("Git Reset: HEAD is now at ")) << out;
  EXPECT_TRUE(log.Find("Registry has changed, refresh started").empty());
  EXPECT_EQ(CurrentRegistry(), before);
}

TEST_F(SyncTest, FailedResetNamesTheBranch) {
  Repos r;
  r.load();
  RefreshSettings s = r.settings(true);
  s.branch = "no-such-branch";
  test::LogCapture log;
  testing::internal::CaptureStdout();
  RefreshTick(s);
  // The text does not matter, but the capture has to be ended before another one can start.
  testing::internal::GetCapturedStdout();
  auto failed = log.Find("Failed to execute git reset");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("branch"), "no-such-branch");
  EXPECT_EQ(failed[0].Get("error"), "exit status 128");
  EXPECT_EQ(failed[0].Get("regDir"), r.work);
  EXPECT_EQ(CurrentRegistry()->Commit, r.first);
}

// /bin/false prints nothing and exits with 1, so the hash is empty. A difference in either
// direction reloads: from the first hash to empty, and later from empty back to the first hash.
TEST_F(SyncTest, HashThatTurnsEmptyReloadsAndSoDoesItsReturn) {
  Repos r;
  r.load();
  test::LogCapture log;
  RefreshTick(r.settings(false, "/bin/false"));
  EXPECT_EQ(log.Find("Failed to execute git log")[0].Get("error"), "exit status 1");
  EXPECT_EQ(CurrentRegistry()->Commit, "");
  EXPECT_EQ(PreviousCommit(), "");
  // Still failing: empty equals empty, nothing reloads.
  auto empty = CurrentRegistry();
  RefreshTick(r.settings(false, "/bin/false"));
  EXPECT_EQ(CurrentRegistry(), empty);
  RefreshTick(r.settings(false));
  EXPECT_EQ(CurrentRegistry()->Commit, r.first);
}

TEST_F(SyncTest, HangingGitLeavesTheCurrentRegistryServed) {
  Repos r;
  r.load();
  auto before = CurrentRegistry();
  std::string release = r.dir.path() + "/release";
  std::string fake = r.dir.path() + "/slow-git";
  // Each call of the script waits until the release file exists and then fails.
  test::WriteFile(fake,
                  "#!/bin/sh\nwhile [ ! -e " + q(release) + " ]; do sleep 0.02; done\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);

  auto tick = std::async(std::launch::async, [&] { RefreshTick(r.settings(true, fake)); });
  EXPECT_EQ(tick.wait_for(300ms), std::future_status::timeout);
  auto during = CurrentRegistry();
  EXPECT_EQ(during, before);
  EXPECT_NE(during->GetObject("mntner/ALICE-MNT"), nullptr);
  // The file stays, so the later git calls of the same tick end at once as well.
  test::WriteFile(release, "");
  ASSERT_EQ(tick.wait_for(30s), std::future_status::ready);
  // Failed: the hash is empty and differs, so the registry is reloaded from the same files.
  EXPECT_EQ(CurrentRegistry()->Commit, "");
  EXPECT_NE(CurrentRegistry()->GetObject("mntner/ALICE-MNT"), nullptr);
}

// Outputs of a normal size go out unchanged (the tests above); a larger one is cut at 64 KiB
// and the entry says how much was left out.
TEST_F(SyncTest, PullOutputsAreBounded) {
  Repos r;
  r.load();
  std::string fake = r.dir.path() + "/loud-git";
  // The script answers fetch and reset itself and hands other commands to the real git, so git log
  // still returns the true hash. It relies on the subcommand being the first argument.
  test::WriteFile(fake,
                  "#!/bin/sh\ncase \"$1\" in\n  fetch) head -c 100000 /dev/zero | tr '\\0' f; "
                  "exit 0 ;;\n  reset) echo reset; exit 0 ;;\nesac\nexec " +
                      kGit + " \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  test::LogCapture log;
  testing::internal::CaptureStdout();
  RefreshTick(r.settings(true, fake));
  std::string out = testing::internal::GetCapturedStdout();
  // The kept part has no line end, so the next label follows directly after the 65536 bytes.
  EXPECT_EQ(out, "Git Fetch: " + std::string(65536, 'f') + "Git Reset: reset\n");
  auto cut = log.Find("Git output beyond the limit left out");
  ASSERT_EQ(cut.size(), 1u) << log.Text();
  EXPECT_EQ(cut[0].Get("level"), "warning");
  EXPECT_EQ(cut[0].Get("command"), "git fetch");
  EXPECT_EQ(cut[0].Get("kept"), "65536");
  EXPECT_EQ(cut[0].Get("leftOut"), std::to_string(100000 - 65536));
  EXPECT_EQ(CurrentRegistry()->Commit, r.first);
}

// Durations below ten minutes, zero and negative ones included, give an entry with the value as
// passed; ten minutes itself gives none. The interval used afterwards is not observed here.
TEST_F(SyncTest, InitialiseChecksEnforcesTheMinimumAndLoads) {
  struct Case {
    std::chrono::nanoseconds refresh;
    std::string interval;  // empty: no entry
  } cases[] = {{5min, "5m0s"}, {0ns, "0s"}, {-1h, "-1h0m0s"}, {10min, ""}, {60min, ""}};
  Repos r;
  for (const auto& c : cases) {
    test::LogCapture log;
    InitialiseRegistryData(r.work, c.refresh, kGit, true, "master");
    auto enforced = log.Find("Enforcing minimum update time of 10 minutes");
    ASSERT_EQ(enforced.size(), c.interval.empty() ? 0u : 1u) << c.interval;
    if (!c.interval.empty()) {
      EXPECT_EQ(enforced[0].Get("level"), "error");
      EXPECT_EQ(enforced[0].Get("interval"), c.interval);
    }
    EXPECT_EQ(PreviousCommit(), r.first);
    EXPECT_EQ(CurrentRegistry()->Commit, r.first);
    // The first load does not depend on a changed hash: from the second row on the hash is the
    // same, and still each call reloads once.
    EXPECT_EQ(log.Find("Reloading registry").size(), 1u);
  }
}

}  // namespace
}  // namespace morvane
