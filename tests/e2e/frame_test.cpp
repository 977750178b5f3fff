// The binary's start-up, exit statuses, shutdown and router defaults, on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::ServerProcess;

// Runs the server binary as a child process and judges it by exit status, standard output, parsed
// log entries and HTTP replies. Runs that should end by themselves use ServerProcess directly and
// are waited for before their output is read, so the log is complete. Runs that must listen go
// through test::StartServer, which supplies the port for requests, and most are then ended with a
// signal. The small helpers below turn the log into message texts, so tests can check order,
// presence and count.
std::string staticFixture() {
  return test::FixturePath("static");
}

// Keeps the log's order, because callers look at the first, last and next-to-last entries. The
// result is a snapshot: entries logged later need another call.
std::vector<std::string> msgs(ServerProcess& p) {
  std::vector<std::string> out;
  for (auto& e : p.Log()) out.push_back(e.Get("msg"));
  return out;
}

// Compares whole messages, so a text that is only part of an entry does not count.
bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(FrameTest, CommandLineErrorsAndHelpExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string stdoutHas;
  } cases[] = {
      {{"-h"}, "--LogLevel"},
      {{"--help"}, "--AutoPull"},
      {{"--NoSuchOption"}, "unknown flag `NoSuchOption'"},
      {{"--LogLevel"}, "expected argument"},
  };
  // The expected text is looked for on standard output for errors as well as for help. The single
  // log entry shows that the run ended before any later start-up step could log.
  for (auto& c : cases) {
    ServerProcess p(c.args);
    EXPECT_EQ(p.Wait(), 2) << c.args[0];
    EXPECT_NE(p.Stdout().find(c.stdoutHas), std::string::npos) << p.Stdout();
    auto m = msgs(p);
    ASSERT_EQ(m.size(), 1u) << p.Stderr();
    EXPECT_EQ(m[0], "KYVO Registry API Server Starting");
  }
}

// The version comes from the project() line and the commit from the checkout the test was
// built from.
TEST(FrameTest, VersionPrintsProjectVersionAndCommitAlone) {
  // Read when the test runs, so a new version number in the project() line needs no change here.
  std::string cmake = test::ReadFile(std::string(MORVANE_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(morvane VERSION ([0-9.]+))")));
  std::string version = m[1];
  std::string head;
  // Git's own errors are dropped. If git or the checkout is not there, head stays empty and the
  // binary is expected to print "unknown".
  if (FILE* p = popen(
          ("git -C '" + std::string(MORVANE_SOURCE_DIR) + "' rev-parse HEAD 2>/dev/null").c_str(),
          "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) head += buf;
    pclose(p);
  }
  if (!head.empty() && head.back() == '\n') head.pop_back();
  for (const char* flag : {"--version", "-V"}) {
    // The unknown flag would give status 2 by itself; status 0 shows that the version flag is
    // acted on first.
    ServerProcess p({flag, "--NoSuchOption"});
    EXPECT_EQ(p.Wait(), 0) << flag;
    EXPECT_EQ(p.Stderr(), "") << flag;
    std::string out = p.Stdout();
    // The closing parenthesis is left out, so more text may follow the commit; the check on the
    // ending covers the parenthesis and the newline.
    std::string expected = "morvane " + version + " (commit " + (head.empty() ? "unknown" : head);
    EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
    EXPECT_TRUE(out.ends_with(")\n")) << out;
  }
  ServerProcess help({"--help"});
  EXPECT_EQ(help.Wait(), 2);
  EXPECT_NE(help.Stdout().find("-V, --version"), std::string::npos) << help.Stdout();
}

TEST(FrameTest, FatalStartupChecksExitWithOne) {
  test::TempDir tmp;
  std::string reg = tmp.path() + "/registry";
  // A valid registry lets the static page cases get as far as the check they are about.
  test::MakeGitRegistry("minimal", reg);
  tmp.Write("afile", "x");
  struct Case {
    std::vector<std::string> args;
    std::string msg;
    std::string field, value;
  } cases[] = {
      // The refresh text is checked before any registry work: the missing registry is not reported.
      {{"--Refresh", "abc", "--RegDir", tmp.path() + "/missing"},
       "Unable to parse registry refresh interval",
       "interval",
       "abc"},
      {{"--RegDir", reg, "--StaticRoot", tmp.path() + "/nostatic", "--AutoPull=false"},
       "Unable to find static page directory (set --StaticRoot, or --StaticRoot= for none)",
       "path",
       tmp.path() + "/nostatic"},
      {{"--RegDir", reg, "--StaticRoot", tmp.path() + "/afile", "--AutoPull=false"},
       "Static path is not a directory (set --StaticRoot, or --StaticRoot= for none)",
       "path",
       tmp.path() + "/afile"},
  };
  for (auto& c : cases) {
    ServerProcess p(c.args);
    EXPECT_EQ(p.Wait(), 1) << c.msg;
    auto log = p.Log();
    // Guards the calls to back() below, which are undefined on an empty log.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().Get("level"), "fatal") << p.Stderr();
    EXPECT_EQ(log.back().Get("msg"), c.msg) << p.Stderr();
    EXPECT_EQ(log.back().Get(c.field), c.value);
  }
}

TEST(FrameTest, DefaultsReadRegistryAndStaticRootBelowWorkingDirectory) {
  test::TempDir tmp;
  test::MakeGitRegistry("minimal", tmp.path() + "/registry");
  // The second argument is the working directory. No static directory is made there, so the run
  // has to fail, and the logged path shows the default just as it is, relative.
  ServerProcess p({"--BindAddress", "127.0.0.1:0"}, tmp.path());
  EXPECT_EQ(p.Wait(), 1);
  auto log = p.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Get("msg"),
            "Unable to find static page directory (set --StaticRoot, or --StaticRoot= for none)")
      << p.Stderr();
  EXPECT_EQ(log.back().Get("path"), "StaticRoot");
}

// "error" hides "Starting server", "DEBUG" shows that upper case is accepted, and "loud" is
// reported as an error while the server still starts and logs "Starting server".
TEST(FrameTest, LogLevelWords) {
  struct Case {
    std::string level;
    bool startingShown;
    bool errorEntry;
  } cases[] = {{"error", false, false}, {"DEBUG", true, false}, {"loud", true, true}};
  for (auto& c : cases) {
    auto s = test::StartServer("minimal", {"--LogLevel", c.level, "--AutoPull=false"});
    auto m = msgs(*s->proc);
    // This entry comes first at each level tried, even at "error", which hides later ones.
    EXPECT_EQ(m.front(), "KYVO Registry API Server Starting");
    EXPECT_EQ(has(m, "Starting server"), c.startingShown) << c.level;
    EXPECT_EQ(has(m, "Failed to set requested log level"), c.errorEntry) << c.level;
    if (c.errorEntry) {
      for (auto& e : s->proc->Log()) {
        if (e.Get("msg") == "Failed to set requested log level") {
          EXPECT_EQ(e.Get("loglevel"), "loud");
        }
      }
    }
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(), 0);
  }
}

TEST(FrameTest, InterruptShutsDownOnceWithStatusZero) {
  auto s = test::StartServer("minimal", {"--AutoPull=false"});
  EXPECT_EQ(test::Get(s->port, "/api/nothing").status, 404);
  s->proc->Signal(SIGINT);
  // A second interrupt during shutdown must neither start another shutdown nor change the exit
  // status; the count at the end checks the first of these.
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
  auto m = msgs(*s->proc);
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "Server shutting down");
  EXPECT_EQ(m.back(), "Shutdown complete, all done");
  EXPECT_EQ(std::count(m.begin(), m.end(), "Server shutting down"), 1);
}

// Out of descriptors, the listener waits and tries again instead of failing; the clients it
// could take are answered, and once descriptors are free again new clients are too.
TEST(FrameTest, OutOfDescriptorsTheServerWaitsAndGoesOn) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so this process may raise its
  // own back without privileges.
  rlimit low = saved;
  low.rlim_cur = 256;  // the child inherits it; set back at once for this process
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto s = test::StartServer("minimal", {"--AutoPull=false"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(test::Get(s->port, "/api/nothing").status, 404);

  std::vector<int> held;
  // With 256 descriptors at most, the server can hold fewer than 256 of these 400 connections, so
  // at least 144 are left waiting in the backlog.
  for (int i = 0; i < 400; ++i) {
    int fd = test::ConnectLoopback(s->port);
    ASSERT_GE(fd, 0);  // the backlog takes it
    held.push_back(fd);
  }
  // Gives the server time to run into the limit while the connections are still held.
  usleep(300 * 1000);
  EXPECT_TRUE(s->proc->Running());
  for (int fd : held) close(fd);
  // The connections it took see their clients gone; then the next client is served.
  bool served = false;
  // Tries up to 50 times with 100 ms between tries, since the server needs time to notice the
  // closed clients and free their descriptors. The 404 is this path's normal answer, as seen
  // before the flood.
  for (int i = 0; i < 50 && !served; ++i) {
    served = test::Get(s->port, "/api/nothing").status == 404;
    if (!served) usleep(100 * 1000);
  }
  EXPECT_TRUE(served);
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
  EXPECT_FALSE(has(msgs(*s->proc), "Unable to start server"));
}

TEST(FrameTest, TerminateSignalHasItsDefaultEffect) {
  auto s = test::StartServer("minimal", {"--AutoPull=false"});
  s->proc->Signal(SIGTERM);
  // Death by a signal is reported as in a shell, 128 plus the signal number: 128 + 15 = 143 for
  // SIGTERM.
  EXPECT_EQ(s->proc->Wait(), 128 + SIGTERM);
  EXPECT_FALSE(has(msgs(*s->proc), "Server shutting down"));
}

TEST(FrameTest, AddressInUseIsFatalAfterStartingServer) {
  // This socket holds its port until the end of the test. The port in the address is zero, so the
  // system picks a free one and getsockname reads it back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  test::TempDir tmp;
  test::MakeGitRegistry("minimal", tmp.path() + "/registry");
  // One address is taken and the other cannot be parsed. Both must fail at the same point, after
  // "Starting server", and name the address as it was given.
  for (const std::string& bind : {addr, std::string("not an address")}) {
    ServerProcess p({"--RegDir", tmp.path() + "/registry", "--BindAddress", bind,
                     "--StaticRoot=", "--AutoPull=false"});
    EXPECT_EQ(p.Wait(), 1);
    auto log = p.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].Get("msg"), "Starting server");
    EXPECT_EQ(log.back().Get("msg"), "Unable to start server") << p.Stderr();
    EXPECT_EQ(log.back().Get("BindAddress"), bind);
    EXPECT_FALSE(log.back().Get("error").empty());
  }
  ::close(fd);
}

TEST(FrameTest, RouterDefaultsOnTheWire) {
  auto s = test::StartServer("minimal", {"--AutoPull=false", "--LogLevel=debug"}, staticFixture());
  // Paths are cleaned before routing: "/api/../css/site.css?x=1" becomes "/css/site.css" with its
  // query kept, "//api//registry/" loses the doubled slashes but not the last one, and "%2e%2e" is
  // decoded first, so "/api/%2e%2e/x" ends as "/x".
  struct Case {
    std::string request;
    int status;
    std::string location, body;
  } cases[] = {
      {"GET /api/../css/site.css?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 301, "/css/site.css?x=1", ""},
      {"GET //api//registry/ HTTP/1.1\r\nHost: a\r\n\r\n", 301, "/api/registry/", ""},
      {"GET /api/%2e%2e/x HTTP/1.1\r\nHost: a\r\n\r\n", 301, "/x", ""},
      {"HEAD /css/site.css HTTP/1.1\r\nHost: a\r\n\r\n", 405, "", ""},
      {"POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405, "", ""},
  };
  for (auto& c : cases) {
    // Sent as raw text, so dots and doubled slashes reach the server unchanged.
    auto r = test::RawRequest(s->port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.Header("Location"), c.location) << c.request;
    EXPECT_EQ(r.body, c.body);
  }
  // None of those reached a route, so none was logged.
  for (auto& e : s->proc->Log()) EXPECT_NE(e.Get("msg"), "HTTP Request") << e.raw;

  auto page = test::Get(s->port, "/css/site.css");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "body { color: black; }\n");
  auto apiMiss = test::Get(s->port, "/api/nothing/here");
  EXPECT_EQ(apiMiss.status, 404);
  EXPECT_EQ(apiMiss.body, "404 page not found\n");
  EXPECT_EQ(apiMiss.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(apiMiss.Header("X-Content-Type-Options"), "nosniff");
  ASSERT_TRUE(s->proc->WaitForLog("HTTP Request"));
  int logged = 0;
  for (auto& e : s->proc->Log()) logged += e.Get("msg") == "HTTP Request";
  // The page and the 404 below /api both count as routed requests, unlike the redirects and 405
  // replies above.
  EXPECT_EQ(logged, 2);
}

TEST(FrameTest, WithoutStaticPagesUnroutedPathsAre404) {
  auto s = test::StartServer("minimal", {"--AutoPull=false"});
  auto r = test::Get(s->port, "/index.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // The first matching entry ends the test as passed; the failure below is reached only when there
  // is none.
  for (auto& e : s->proc->Log())
    if (e.Get("msg") == "Disabling static route serving") return;
  ADD_FAILURE() << "no \"Disabling static route serving\" entry";
}

}  // namespace
}  // namespace morvane
