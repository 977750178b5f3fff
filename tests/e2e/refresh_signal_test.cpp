// SIGHUP in the real binary: one refresh at once, hang-ups during a refresh folded into one
// more, and a new commit served after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::ServerProcess;
using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

std::vector<test::LogEntry> withMsg(ServerProcess& p, const std::string& msg) {
  std::vector<test::LogEntry> out;
  for (auto& e : p.Log())
    if (e.Get("msg") == msg) out.push_back(e);
  return out;
}

TEST(RefreshSignalTest, HangUpReloadsANewCommitAndKeepsServing) {
  auto s = test::StartServer("minimal", {"--AutoPull=false"});
  ASSERT_NE(test::Get(s->port, "/api/registry/.meta").body.find(s->commit), std::string::npos);
  // A second commit in the working copy: an empty one is enough for a new hash.
  ASSERT_EQ(test::Shell(test::GitIn(s->regDir, "commit -q --allow-empty -m second")), 0);
  s->proc->Signal(SIGHUP);
  ASSERT_TRUE(s->proc->WaitForLog("Registry has changed, refresh started", 20s))
      << s->proc->Stderr();
  auto asked = withMsg(*s->proc, "Registry refresh requested");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Get("level"), "info");
  EXPECT_EQ(asked[0].Get("signal"), "SIGHUP");
  auto changed = withMsg(*s->proc, "Registry has changed, refresh started");
  EXPECT_EQ(changed[0].Get("previous"), s->commit);
  std::string meta;
  for (int i = 0; i < 200; ++i) {
    meta = test::Get(s->port, "/api/registry/.meta").body;
    if (meta.find(changed[0].Get("current")) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(meta.find(changed[0].Get("current")), std::string::npos) << meta;
  EXPECT_TRUE(s->proc->Running());
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

// git runs through a wrapper that notes each call and makes the refresh's "git log -1" take a
// second, so the hang-ups sent meanwhile arrive while a refresh runs. (The history index runs
// git log of its own, which is not counted.)
TEST(RefreshSignalTest, HangUpsDuringARefreshFoldIntoOneMore) {
  test::TempDir tmp;
  std::string reg = tmp.path() + "/registry";
  test::MakeGitRegistry("minimal", reg);
  std::string calls = tmp.path() + "/calls";
  std::string wrapper = tmp.path() + "/git";
  test::WriteFile(wrapper,
                  "#!/bin/sh\necho \"$1 $2\" >> '" + calls +
                      "'\n[ \"$1 $2\" = 'log -1' ] && sleep 1\nexec /usr/bin/git \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  ServerProcess p({"--RegDir", reg, "--GitPath", wrapper, "--AutoPull=false",
                   "--StaticRoot=", "--BindAddress", "127.0.0.1:0"});
  ASSERT_NE(p.WaitForListening(), 0) << p.Stderr();
  ASSERT_EQ(count(test::ReadFile(calls), "log -1"), 1u);

  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForLog("Registry refresh requested", 10s));
  // The first refresh is inside its one-second git log now.
  std::this_thread::sleep_for(300ms);
  p.Signal(SIGHUP);
  p.Signal(SIGHUP);
  std::this_thread::sleep_for(100ms);
  p.Signal(SIGHUP);
  // Two refreshes of a second each, and then nothing more.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(count(test::ReadFile(calls), "log -1"), 3u) << test::ReadFile(calls);
  EXPECT_TRUE(p.Running());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(count(test::ReadFile(calls), "log -1"), 3u);
}

}  // namespace
}  // namespace morvane
