// The registry's start-up in the real binary: the fatal checks of the data directory and
// git, the minimum refresh interval, and a working copy that git cannot read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::ServerProcess;

std::string bind() {
  return "127.0.0.1:0";
}

std::vector<test::LogEntry> withMsg(ServerProcess& p, const std::string& msg) {
  std::vector<test::LogEntry> out;
  for (auto& e : p.Log())
    if (e.Get("msg") == msg) out.push_back(e);
  return out;
}

TEST(RegistryStartupTest, FatalChecksEndWithStatusOne) {
  test::TempDir tmp;
  std::string reg = tmp.path() + "/registry";
  test::MakeGitRegistry("minimal", reg);
  std::string fileReg = tmp.path() + "/file-registry";
  tmp.Write("file-registry/data", "not a directory\n");
  // A working copy whose data directory is a link to that of another, outside it.
  std::string linkReg = tmp.path() + "/link-registry";
  ASSERT_EQ(
      test::Shell("mkdir '" + linkReg + "' && ln -s '" + reg + "/data' '" + linkReg + "/data'"), 0);
  struct Case {
    std::string regDir, gitPath, msg, path;
    bool hasError;
  } cases[] = {
      {tmp.path() + "/missing", "/usr/bin/git",
       "Unable to find registry directory (set --RegDir to the registry's git working copy)",
       tmp.path() + "/missing/data", true},
      // Both missing: the first fatal entry ends the process.
      {tmp.path() + "/missing", tmp.path() + "/no-git",
       "Unable to find registry directory (set --RegDir to the registry's git working copy)",
       tmp.path() + "/missing/data", true},
      {fileReg, "/usr/bin/git",
       "Registry path is not a directory (set --RegDir to the registry's git working copy)",
       fileReg + "/data", false},
      // One that leads out of the working copy counts as missing: the server would publish
      // a directory of the host.
      {linkReg, "/usr/bin/git",
       "Unable to find registry directory (set --RegDir to the registry's git working copy)",
       linkReg + "/data", true},
      {reg, tmp.path() + "/no-git", "Unable to find git executable", tmp.path() + "/no-git", true},
      // A bare name is looked for in the working directory, not in PATH.
      {reg, "git", "Unable to find git executable", "git", true},
  };
  for (const auto& c : cases) {
    ServerProcess p(
        {"--RegDir", c.regDir, "--GitPath", c.gitPath, "--BindAddress", bind(), "--StaticRoot="},
        tmp.path());
    EXPECT_EQ(p.Wait(), 1) << c.msg;
    auto log = p.Log();
    ASSERT_FALSE(log.empty()) << p.Stderr();
    const auto& last = log.back();
    EXPECT_EQ(last.Get("level"), "fatal") << p.Stderr();
    EXPECT_EQ(last.Get("msg"), c.msg) << p.Stderr();
    EXPECT_EQ(last.Get("path"), c.path);
    EXPECT_EQ(last.Get("error").empty(), !c.hasError) << last.raw;
    size_t fatal = 0;
    for (const auto& e : log) fatal += e.Get("level") == "fatal";
    EXPECT_EQ(fatal, 1u) << p.Stderr();
    EXPECT_TRUE(withMsg(p, "Starting server").empty());
  }
}

TEST(RegistryStartupTest, BareGitNameRunsTheFileInTheWorkingDirectory) {
  test::TempDir tmp;
  std::string reg = tmp.path() + "/registry";
  test::MakeGitRegistry("minimal", reg);
  std::string fake = tmp.path() + "/git";
  const std::string hash = "cafe" + std::string(36, '0');
  test::WriteFile(fake, "#!/bin/sh\npwd >> \"" + tmp.path() + "/ran\"\necho \"$@\" >> \"" +
                            tmp.path() + "/ran\"\nprintf '  " + hash + "  \\n'\n");
  chmod(fake.c_str(), 0755);
  ServerProcess p(
      {"--RegDir", reg, "--GitPath", "git", "--BindAddress", "127.0.0.1:0", "--StaticRoot="},
      tmp.path());
  int port = p.WaitForListening();
  ASSERT_NE(port, 0) << p.Stderr();
  // The hash is git's output with the white space around it trimmed.
  EXPECT_NE(test::Get(port, "/api/registry/.meta").body.find("\"Commit\":\"" + hash + "\""),
            std::string::npos);
  // The second run asks for the commit's time, for the status. The history index runs git of
  // its own once the server has started, after these two.
  const std::string sync =
      reg + "\nlog -1 --format=%H\n" + reg + "\nlog --format=%ct -1 " + hash + " --\n";
  EXPECT_EQ(test::ReadFile(tmp.path() + "/ran").substr(0, sync.size()), sync);
  EXPECT_TRUE(withMsg(p, "Failed to execute git log").empty()) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(RegistryStartupTest, ShortIntervalIsRaisedToTheMinimum) {
  struct Case {
    std::string refresh, interval;
  } cases[] = {{"5m", "5m0s"}, {"0", "0s"}, {"-1h", "-1h0m0s"}};
  for (const auto& c : cases) {
    auto s = test::StartServer("minimal", {"--Refresh=" + c.refresh, "--AutoPull=false"});
    auto enforced = withMsg(*s->proc, "Enforcing minimum update time of 10 minutes");
    ASSERT_EQ(enforced.size(), 1u) << s->proc->Stderr();
    EXPECT_EQ(enforced[0].Get("level"), "error");
    EXPECT_EQ(enforced[0].Get("interval"), c.interval);
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(), 0);
  }
}

TEST(RegistryStartupTest, NotAGitWorkingCopyStartsWithAnEmptyCommit) {
  test::TempDir tmp;
  std::string reg = tmp.path() + "/registry";
  ASSERT_EQ(test::Shell("mkdir -p '" + reg + "' && cp -a '" + test::FixturePath("minimal") +
                        "/data' '" + reg + "/'"),
            0);
  ServerProcess p(
      {"--RegDir", reg, "--BindAddress", "127.0.0.1:0", "--StaticRoot=", "--LogLevel=debug"});
  int port = p.WaitForListening();
  ASSERT_NE(port, 0) << p.Stderr();
  auto failed = withMsg(p, "Failed to execute git log");
  ASSERT_EQ(failed.size(), 1u) << p.Stderr();
  EXPECT_EQ(failed[0].Get("error"), "exit status 128");
  EXPECT_EQ(failed[0].Get("gitPath"), "/usr/bin/git");
  EXPECT_EQ(failed[0].Get("regDir"), reg);
  EXPECT_FALSE(withMsg(p, "Decoration complete").empty());
  auto meta = test::Get(port, "/api/registry/.meta");
  EXPECT_EQ(meta.status, 200);
  EXPECT_NE(meta.body.find("\"Commit\":\"\""), std::string::npos) << meta.body;
  EXPECT_EQ(p.Stdout(), "");
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace morvane
