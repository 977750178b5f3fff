// Running programs directly: arguments, working directory, standard streams, environment and
// the failure texts.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/support.hpp"

namespace morvane {
namespace {

ProcessResult sh(const std::string& script, const std::string& dir = "") {
  return RunProcess("/bin/sh", {"-c", script}, dir);
}

TEST(ProcessTest, CapturesBothStreamsApart) {
  ProcessResult r = sh("printf 'out\\n'; printf err >&2");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.error, "");
}

TEST(ProcessTest, ArgumentsAreWordsNotShellText) {
  ProcessResult r = RunProcess("/usr/bin/printf", {"%s|", "a b", "$HOME", "*", "'q'", ""}, "");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "a b|$HOME|*|'q'||");
}

TEST(ProcessTest, WorkingDirectoryStdinAndEnvironment) {
  test::TempDir dir;
  EXPECT_EQ(RunProcess("/bin/pwd", {}, dir.path()).out, dir.path() + "\n");
  EXPECT_EQ(sh("readlink /proc/self/fd/0").out, "/dev/null\n");
  EXPECT_EQ(sh("cat").out, "");
  setenv("MORVANE_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(sh("printf %s \"$MORVANE_PROCESS_TEST\"").out, "inherited");
  // Entries of the run's own replace the inherited ones of their names, once each, and leave
  // the others (a name that only begins like one of them among them).
  setenv("MORVANE_PROCESS_TEST_X", "kept", 1);
  ProcessResult own =
      RunProcess("/bin/sh",
                 {"-c",
                  "printf '%s|%s|%s|' \"$MORVANE_PROCESS_TEST\" \"${MORVANE_PROCESS_TEST_X}\" "
                  "\"$MORVANE_ADDED\"; env | grep -c '^MORVANE_PROCESS_TEST='"},
                 "", {.env = {"MORVANE_PROCESS_TEST=", "MORVANE_ADDED=a=b"}});
  EXPECT_EQ(own.out, "|kept|a=b|1\n") << own.error;
  unsetenv("MORVANE_PROCESS_TEST");
  unsetenv("MORVANE_PROCESS_TEST_X");
}

// The server's sockets and files are not the command's: a descriptor left open in the child
// (a client connection, the listening socket) would outlive its close in the server for as
// long as the command runs. Nor is the server's blocked SIGINT: an interrupt must still end
// a hanging command.
TEST(ProcessTest, ChildStartsWithOnlyItsStreamsAndNoBlockedSignals) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(sock, 3);
  ASSERT_GE(file, 3);
  sigset_t interrupt, old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupt, &old), 0);
  ProcessResult fds = sh("cd /proc/self/fd && echo *");
  // Not through a shell, which would clear the mask itself.
  ProcessResult mask = RunProcess("/bin/grep", {"^SigBlk", "/proc/self/status"}, "");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(sock);
  close(file);
  EXPECT_TRUE(fds.ok) << fds.error;
  // The shell's own three, and the one with which it reads the directory.
  EXPECT_EQ(fds.out, "0 1 2 3\n");
  EXPECT_EQ(mask.out, "SigBlk:\t0000000000000000\n");
}

TEST(ProcessTest, FailureTexts) {
  struct Case {
    std::string script;
    std::string error;
    std::string out;
  } cases[] = {
      {"printf partial; exit 128", "exit status 128", "partial"},
      {"exit 1", "exit status 1", ""},
      {"kill -KILL $$", "signal: killed", ""},
      {"kill -TERM $$", "signal: terminated", ""},
      {"kill -SEGV $$", "signal: segmentation fault", ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = sh(c.script);
    EXPECT_FALSE(r.ok) << c.script;
    EXPECT_EQ(r.error, c.error) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
  }
}

TEST(ProcessTest, ProgramsThatCannotStart) {
  test::TempDir dir;
  test::WriteFile(dir.path() + "/not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program, dir, errorHas;
  } cases[] = {
      {dir.path() + "/missing", "", "No such file or directory"},
      {dir.path() + "/not-executable", "", "Permission denied"},
      {"/bin/sh", dir.path() + "/no-such-dir", "No such file or directory"},
      {"sh", "", "No such file or directory"},  // no search of PATH
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(c.program, {"-c", "true"}, c.dir);
    EXPECT_FALSE(r.ok) << c.program;
    EXPECT_NE(r.error.find(c.errorHas), std::string::npos) << r.error;
  }
}

TEST(ProcessTest, RelativeProgramIsFoundFromTheCallersDirectory) {
  test::TempDir here, there;
  test::WriteFile(here.path() + "/tool", "#!/bin/sh\npwd\n");
  chmod((here.path() + "/tool").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(here.path().c_str()), 0);
  ProcessResult r = RunProcess("tool", {}, there.path());
  ProcessResult dotted = RunProcess("./tool", {}, there.path());
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, there.path() + "\n");
  EXPECT_EQ(dotted.out, there.path() + "\n");
}

TEST(ProcessTest, LargeOutputOnBothStreams) {
  ProcessResult r =
      sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 5 /dev/zero");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out.size(), 3000005u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(ProcessTest, BoundedCapturesKeepTheStartAndCountTheRest) {
  ProcessResult r = RunProcess(
      "/bin/sh", {"-c", "printf abc; head -c 3000000 /dev/zero; head -c 100 /dev/zero >&2"}, "",
      {.maxOut = 1000, .maxErr = 10});
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out.starts_with("abc"));
  EXPECT_EQ(r.outDropped, 3000003u - 1000u);
  EXPECT_EQ(r.err.size(), 10u);
  EXPECT_EQ(r.errDropped, 90u);
}

// A run that outlives its limit is ended with everything it started; one that ends in time is
// not touched.
TEST(ProcessTest, TimeLimitEndsTheWholeProcessGroup) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  struct Case {
    std::string script;
    bool timesOut;
    std::chrono::milliseconds minTime, maxTime;
    std::string out;
  } cases[] = {
      {"echo in time", false, 0ms, 1000ms, "in time\n"},
      // A descendant in the group, as git's transport helpers are.
      {"sleep 30 & echo $! > '" + pidFile + "'; wait", true, 200ms, 1000ms, ""},
      // SIGTERM ignored by the shell and the sleep it starts: SIGKILL after the grace.
      {"trap '' TERM; sleep 30 & echo $! > '" + pidFile + "'; wait", true, 400ms, 1500ms, ""},
      // Output without end: bounded, and the limit still holds while it flows.
      {"yes", true, 200ms, 1000ms, ""},
      // Its output closed, so only the wait for its exit is left to limit.
      {"exec >/dev/null 2>&1; trap '' TERM; sleep 30", true, 400ms, 1500ms, ""},
  };
  for (const auto& c : cases) {
    std::remove(pidFile.c_str());
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunProcess("/bin/sh", {"-c", c.script}, "",
                                 {.maxOut = 4096, .timeout = 200ms, .grace = 200ms});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.timedOut, c.timesOut) << c.script;
    EXPECT_EQ(r.ok, !c.timesOut) << c.script;
    EXPECT_EQ(r.error, c.timesOut ? "timed out after 200ms" : "") << c.script;
    EXPECT_GE(took, c.minTime) << c.script;
    EXPECT_LT(took, c.maxTime) << c.script;
    if (c.script == "yes") {
      EXPECT_EQ(r.out.size(), 4096u);
      EXPECT_GT(r.outDropped, 0u);
    } else {
      EXPECT_EQ(r.out, c.out) << c.script;
    }
    const std::string descendant = test::ReadFile(pidFile);
    if (!descendant.empty()) {
      EXPECT_TRUE(test::ProcessEnded(std::stoi(descendant))) << c.script;
    }
  }
}

// A descendant that left the group keeps the output open: the reader gives it up after the
// kill and one more grace, and the run still ends.
TEST(ProcessTest, TimeLimitGivesUpOutputHeldOutsideTheGroup) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  auto start = std::chrono::steady_clock::now();
  ProcessResult r =
      RunProcess("/bin/sh", {"-c", "setsid sleep 30 & echo $! > '" + pidFile + "'; wait"}, "",
                 {.timeout = 200ms, .grace = 200ms});
  auto took = std::chrono::steady_clock::now() - start;
  const std::string escaped = test::ReadFile(pidFile);
  if (!escaped.empty()) kill(std::stoi(escaped), SIGKILL);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.error, "timed out after 200ms");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace morvane
