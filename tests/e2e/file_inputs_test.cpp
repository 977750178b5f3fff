// Files that are not what they should be, on the real binary: a named pipe or a directory in
// place of a filter list, and static file ranges under If-Range.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "platform/timetext.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using test::ServerProcess;

TEST(FilterListE2E, NotARegularFileAtStartUp) {
  // Opened as they used to be, a pipe without a writer blocked start-up for ever in open.
  struct Case {
    std::string list;
    bool fifo;  // otherwise a directory
  } cases[] = {{"filter.txt", true}, {"filter6.txt", true}, {"filter.txt", false}};
  for (const auto& c : cases) {
    test::TempDir tmp;
    std::string reg = tmp.path() + "/registry";
    test::MakeGitRegistry("roa", reg);
    std::string list = reg + "/data/" + c.list;
    ASSERT_TRUE(std::filesystem::remove(list));
    ASSERT_EQ(c.fifo ? ::mkfifo(list.c_str(), 0644) : ::mkdir(list.c_str(), 0755), 0);
    ServerProcess p(
        {"--RegDir", reg, "--BindAddress", "127.0.0.1:0", "--StaticRoot=", "--AutoPull=false"});
    int port = p.WaitForListening(std::chrono::seconds(10));
    ASSERT_NE(port, 0) << c.list << "\n" << p.Stderr();

    EXPECT_EQ(test::Get(port, "/api/registry/.meta").status, 200) << c.list;
    EXPECT_EQ(test::Get(port, "/api/roa/json").status, 503) << c.list;
    int logged = 0;
    for (auto& e : p.Log()) {
      if (e.Get("msg") != "Unable to open filter file") continue;
      ++logged;
      EXPECT_EQ(e.Get("level"), "error");
      EXPECT_EQ(e.Get("path"), list);
      EXPECT_EQ(e.Get("error"), "open " + list + ": not a regular file");
    }
    EXPECT_EQ(logged, 1) << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << c.list;
  }
}

TEST(StaticIfRangeE2E, RangeOnlyWhenTheValidatorMatches) {
  test::TempDir tmp;
  tmp.Write("site/file.txt", "0123456789");
  // Last-Modified is a strong validator only when it is at least a second old.
  const std::string file = tmp.path() + "/site/file.txt";
  timespec times[2] = {{.tv_sec = 1700000000, .tv_nsec = 0}, {.tv_sec = 1700000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto server = test::StartServer("minimal", {"--AutoPull=false"}, tmp.path() + "/site");

  auto whole = test::Get(server->port, "/file.txt");
  ASSERT_EQ(whole.status, 200);
  const std::string modified = whole.Header("Last-Modified");
  ASSERT_EQ(modified, FormatHTTPDate(std::chrono::system_clock::from_time_t(1700000000)));
  const std::string earlier = FormatHTTPDate(std::chrono::system_clock::from_time_t(1699999999));
  const std::string later = FormatHTTPDate(std::chrono::system_clock::from_time_t(1700000001));
  struct Case {
    std::string ifRange;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {modified, 206, "345", "bytes 3-5/10"},
      {"", 206, "345", "bytes 3-5/10"},
      // The server sends no entity-tag, so none can match; a date must be exact.
      {earlier, 200, "0123456789", ""},
      {later, 200, "0123456789", ""},
      {"\"0123\"", 200, "0123456789", ""},
      {"W/\"0123\"", 200, "0123456789", ""},
      {"not a date", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    std::string request =
        "GET /file.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\nRange: bytes=3-5\r\n";
    if (!c.ifRange.empty()) request += "If-Range: " + c.ifRange + "\r\n";
    auto a = test::RawRequest(server->port, request + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.ifRange;
    EXPECT_EQ(a.body, c.body) << c.ifRange;
    EXPECT_EQ(a.Header("Content-Range"), c.contentRange) << c.ifRange;
    EXPECT_EQ(a.Header("Last-Modified"), modified) << c.ifRange;
  }
  // A stale validator also sets aside a range that could not be satisfied.
  auto stale = test::RawRequest(server->port,
                                "GET /file.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                "Range: bytes=20-\r\nIf-Range: " +
                                    earlier + "\r\n\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  EXPECT_EQ(test::Get(server->port, "/file.txt").body, "0123456789");
  EXPECT_TRUE(server->proc->Running());
}

}  // namespace
}  // namespace morvane
