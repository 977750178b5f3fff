// git that misbehaves, through a wrapper given as --GitPath: output that is no commit hash, a
// failing command, and a command that hangs, with and without --GitTimeout. Each refresh is
// asked for with SIGHUP; the one after the fault must work again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each case starts a server on a scripted git, plants a fault, asks for a refresh and polls the
// status page until its attempts counter moves. The log, the metrics, the status and the served
// commit are then compared with the case, and a second refresh must bring the counter to 2 with
// the true commit served. The cases share one FakeGit and steer it through files in its directory,
// so what one case leaves there is cleared before the next server starts. A separate test covers
// time limits that stop start-up.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");

// A git whose command named in `command` runs the shell text in `mode` instead; fetch and
// reset succeed without a remote, everything else is the real git.
struct FakeGit {
  // Must stay the first member: members are initialised in order of declaration, and the paths
  // below are built from it.
  test::TempDir dir;
  std::string path = dir.path() + "/git";
  // Once this file exists, a hanging command ends.
  std::string release = dir.path() + "/release";
  // Receives the process number of the sleep that a hanging command starts.
  std::string descendant = dir.path() + "/descendant";

  // The script reads the command file on each run, so a fault can be switched on and off under a
  // running server. The mode text is sourced, not run as a child, so its "exit" ends the wrapper
  // itself; without one, control would go on to the normal handling.
  FakeGit() {
    test::WriteFile(path, "#!/bin/sh\nif [ \"$1\" = \"$(cat '" + dir.path() +
                              "/command' 2>/dev/null)\" ]; then . '" + dir.path() +
                              "/mode'; fi\ncase \"$1\" in\n  fetch) exit 0 ;;\n"
                              "  reset) echo 'HEAD is now at'; exit 0 ;;\nesac\n"
                              "exec /usr/bin/git \"$@\"\n");
    chmod(path.c_str(), 0755);
  }
  void Misbehave(const std::string& command, const std::string& mode) const {
    // Written before the command file, so that a git which finds its command named also finds the
    // text to run.
    test::WriteFile(dir.path() + "/mode", mode);
    test::WriteFile(dir.path() + "/command", command);
  }
  // Removing the command file is enough, as the mode text is not read without a match. A file that
  // is already gone does no harm.
  void Behave() const { std::remove((dir.path() + "/command").c_str()); }
};

json status(int port) {
  return json::parse(test::Get(port, "/api/status").body);
}

// The refresh member once `done` holds for it; what it was at the time-out otherwise.
template <typename Pred>
json waitForRefresh(int port, Pred done, std::chrono::seconds timeout = 20s) {
  // A time-out is not signalled, so callers must check the returned value again.
  json refresh;
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    refresh = status(port)["refresh"];
    if (done(refresh)) break;
  }
  return refresh;
}

double sample(const std::string& metrics, const std::string& series) {
  // The newline and the space make the name match in full: "morvane_refresh_in_progress" does not
  // match the longer "morvane_refresh_in_progress_since_timestamp_seconds", nor a comment line
  // that mentions it. The value starts after the name plus those two characters. An absent series
  // gives -1.
  size_t at = metrics.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(metrics.substr(at + series.size() + 2));
}

// The background sleep stands for a process that git itself started. When released, the script
// kills it; under a time limit the release file is never written, so the server has to end both.
std::string hangUntil(const FakeGit& git) {
  return "sleep 600 & echo $! > '" + git.descendant + "'\nwhile [ ! -e '" + git.release +
         "' ]; do sleep 0.05; done\nkill $!\nexit 0\n";
}

TEST(GitFaultsTest, EachFaultIsContainedAndTheNextRefreshWorks) {
  FakeGit git;
  // Byte counts in the errors include the newline: "not-a-commit-hash" is 17 characters, reported
  // as 18 bytes. White space around a valid hash is dropped, as the 64 digits case shows. An empty
  // commit means that the registry is served without one after the fault.
  struct Case {
    std::string name;
    std::string command;  // the git command that misbehaves
    std::string mode;     // what it does instead
    std::vector<std::string> extra;
    std::string failure;  // the error entry, empty for none
    std::string error;    // its error field
    std::string commit;   // the commit after the faulty refresh; "=" for the first one
    bool hangs = false;   // holds the refresh until released
  } cases[] = {
      {"huge",
       "log",
       "head -c 20000000 /dev/zero | tr '\\0' a; exit 0",
       {},
       "Failed to execute git log",
       "output is not a commit hash (20000000 bytes)",
       ""},
      {"not hex",
       "log",
       "echo not-a-commit-hash; exit 0",
       {},
       "Failed to execute git log",
       "output is not a commit hash (18 bytes)",
       ""},
      {"41 digits",
       "log",
       "printf '%041d\\n' 0; exit 0",
       {},
       "Failed to execute git log",
       "output is not a commit hash (42 bytes)",
       ""},
      {"empty",
       "log",
       "exit 0",
       {},
       "Failed to execute git log",
       "output is not a commit hash (0 bytes)",
       ""},
      // The hashes of a SHA-256 repository are a commit name like any other.
      {"64 digits", "log", "printf '  %064d\\n' 0; exit 0", {}, "", "", std::string(64, '0')},
      {"failing",
       "log",
       "echo broken >&2; exit 3",
       {},
       "Failed to execute git log",
       "exit status 3",
       ""},
      {"hanging", "fetch", hangUntil(git), {}, "", "", "=", true},
      {"hanging, time limit",
       "fetch",
       hangUntil(git),
       {"--GitTimeout=1s"},
       "Failed to execute git fetch",
       "timed out after 1s",
       "="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git.Behave();
    // The "hanging" case leaves its release file behind; kept, it would end the hang of the time
    // limit case at once. A kept process number would be checked again by a later case.
    std::remove(git.release.c_str());
    std::remove(git.descendant.c_str());
    std::vector<std::string> args = {"--GitPath", git.path, "--AutoPull=true"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto s = test::StartServer("minimal", args);
    const std::string commit = c.commit == "=" ? s->commit : c.commit;

    // Planted only after start-up, so the first load runs on a working git and gives the commit to
    // compare with.
    git.Misbehave(c.command, c.mode);
    s->proc->Signal(SIGHUP);
    if (c.hangs) {
      json refresh =
          waitForRefresh(s->port, [](const json& r) { return !r["in_progress"].is_null(); });
      ASSERT_FALSE(refresh["in_progress"].is_null()) << refresh.dump();
      const json& running = refresh["in_progress"];
      EXPECT_EQ(running["command"], "git fetch");
      EXPECT_TRUE(std::regex_match(running["since"].get<std::string>(), kTime)) << running;
      EXPECT_TRUE(std::regex_match(running["command_since"].get<std::string>(), kTime));
      // Attempts count finished refreshes, so the running one is not in it yet.
      EXPECT_EQ(refresh["attempts"], 0);
      // Answers go on from the loaded registry meanwhile.
      auto meta = test::Get(s->port, "/api/registry/.meta");
      EXPECT_EQ(meta.status, 200);
      EXPECT_EQ(meta.body, "{\"Commit\":\"" + s->commit + "\"}");
      const std::string m = test::Get(s->port, "/api/metrics").body;
      EXPECT_EQ(sample(m, "morvane_refresh_in_progress"), 1) << m;
      const double since = sample(m, "morvane_refresh_in_progress_since_timestamp_seconds");
      EXPECT_NEAR(since, static_cast<double>(std::time(nullptr)), 30) << m;
      // Must come before the wait below, since attempts cannot reach 1 while fetch hangs.
      test::WriteFile(git.release, "");
    }
    json refresh = waitForRefresh(s->port, [](const json& r) { return r["attempts"] == 1; });
    ASSERT_EQ(refresh["attempts"], 1) << refresh.dump();
    EXPECT_TRUE(refresh["in_progress"].is_null()) << refresh.dump();
    std::vector<test::LogEntry> failed;
    for (auto& e : s->proc->Log())
      if (e.Get("msg").starts_with("Failed to execute git")) failed.push_back(e);
    if (c.failure.empty()) {
      EXPECT_TRUE(failed.empty()) << s->proc->Stderr();
      EXPECT_NE(refresh["outcome"], "failed");
    } else {
      ASSERT_EQ(failed.size(), 1u) << s->proc->Stderr();
      EXPECT_EQ(failed[0].Get("msg"), c.failure);
      EXPECT_EQ(failed[0].Get("error"), c.error);
      EXPECT_EQ(failed[0].Get("gitPath"), git.path);
      EXPECT_EQ(refresh["outcome"], "failed");
      // The status page gives the same failure without the log's opening words, for example "git
      // fetch: timed out after 1s". More text may follow.
      EXPECT_TRUE(refresh["error"].get<std::string>().starts_with(
          c.failure.substr(std::string("Failed to execute ").size()) + ": " + c.error))
          << refresh.dump();
    }
    auto meta = test::Get(s->port, "/api/registry/.meta");
    EXPECT_EQ(meta.body, "{\"Commit\":\"" + commit + "\"}") << meta.body.substr(0, 200);
    // Git's output must not be copied into the status, which the 20000000 byte case would show.
    EXPECT_LT(test::Get(s->port, "/api/status").body.size(), 16384u);
    // Only the hanging cases write this file; for the others there is nothing to check.
    const std::string held = test::ReadFile(git.descendant);
    if (!held.empty()) {
      EXPECT_TRUE(test::ProcessEnded(std::stoi(held))) << "what the hanging git started still runs";
    }
    EXPECT_EQ(sample(test::Get(s->port, "/api/metrics").body, "morvane_refresh_in_progress"), 0);

    // git behaves again: the next refresh works and serves the working copy's commit.
    git.Behave();
    s->proc->Signal(SIGHUP);
    refresh = waitForRefresh(s->port, [](const json& r) { return r["attempts"] == 2; });
    ASSERT_EQ(refresh["attempts"], 2) << refresh.dump();
    EXPECT_EQ(refresh["error"], nullptr) << refresh.dump();
    // A failed fetch leaves the commit as it was, so the next refresh finds it unchanged. After a
    // git log fault the served commit is empty or 64 zeros, which differs from the true one and
    // forces a reload.
    EXPECT_EQ(refresh["outcome"], commit == s->commit ? "unchanged" : "reloaded");
    EXPECT_EQ(test::Get(s->port, "/api/registry/.meta").body, "{\"Commit\":\"" + s->commit + "\"}");
    EXPECT_TRUE(s->proc->Running());
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(), 0);
  }
}

TEST(GitFaultsTest, GitTimeoutIsADurationThatIsNotNegative) {
  struct Case {
    std::string value, error;
  } cases[] = {
      {"soon", "time: invalid duration \"soon\""},
      {"-5s", "a time limit cannot be negative"},
  };
  test::TempDir tmp;
  std::string reg = tmp.path() + "/registry";
  test::MakeGitRegistry("minimal", reg);
  for (const auto& c : cases) {
    // The value is joined with "=", so that "-5s" is not taken for an option.
    test::ServerProcess p({"--RegDir", reg, "--GitTimeout=" + c.value, "--BindAddress",
                           "127.0.0.1:0", "--StaticRoot="});
    EXPECT_EQ(p.Wait(), 1) << c.value;
    auto log = p.Log();
    ASSERT_FALSE(log.empty()) << p.Stderr();
    EXPECT_EQ(log.back().Get("level"), "fatal");
    EXPECT_EQ(log.back().Get("msg"), "Unable to parse git timeout");
    EXPECT_EQ(log.back().Get("timeout"), c.value);
    EXPECT_EQ(log.back().Get("error"), c.error) << p.Stderr();
  }
}

}  // namespace
}  // namespace morvane
