// The log of the real binary as an operator reads it: the version at start, one entry that
// sums up each load and one that sums up its findings in the data, and one entry at the end
// of every refresh (nothing new, a new commit loaded, git failing with its own message).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

const std::regex kDuration(R"(\d+(\.\d+)?(ms|s|us|µs|ns|m\d.*)|0s)");

std::vector<test::LogEntry> withMsg(test::ServerProcess& p, const std::string& msg) {
  std::vector<test::LogEntry> out;
  for (auto& e : p.Log())
    if (e.Get("msg") == msg) out.push_back(e);
  return out;
}

size_t indexOf(const std::vector<test::LogEntry>& log, const std::string& msg) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].Get("msg") == msg) return i;
  return log.size();
}

// Waits until the `n`th entry with `msg` is there.
bool waitForNth(test::ServerProcess& p, const std::string& msg, size_t n) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (withMsg(p, msg).size() >= n) return true;
  return false;
}

std::string head(const std::string& reg) {
  test::TempDir tmp;
  std::string out = tmp.path() + "/head";
  test::Shell("git -C '" + reg + "' rev-parse HEAD > '" + out + "'");
  std::string h = test::ReadFile(out);
  while (!h.empty() && h.back() == '\n') h.pop_back();
  return h;
}

TEST(LogStoryTest, StartLoadsAndRefreshesEachEndWithOneEntry) {
  test::TempDir tmp;
  const std::string reg = tmp.path() + "/registry";
  test::MakeGitRegistry("minimal", reg);
  // One finding in the data: a line shorter than the value column.
  test::WriteFile(reg + "/data/mntner/SHORT-MNT",
                  "mntner:             SHORT-MNT\nshort\nsource:             KYVO\n");
  ASSERT_EQ(test::Shell(test::GitIn(reg, "add -A && ") + test::GitIn(reg, "commit -q -m short")),
            0);
  const std::string first = head(reg);
  // fetch and reset work without a remote; fetch fails, as git does, while `fail` exists,
  // saying more than a log entry should hold and with a control character in it.
  const std::string git = tmp.path() + "/git", fail = tmp.path() + "/fail";
  test::WriteFile(git, "#!/bin/sh\ncase \"$1\" in\n  fetch)\n    if [ -e '" + fail +
                           "' ]; then\n      printf 'fatal: unable to access remote\\a\\n' >&2\n"
                           "      head -c 3000 /dev/zero | tr '\\0' x >&2\n      exit 128\n"
                           "    fi\n    exit 0 ;;\n  reset) echo 'HEAD is now at'; exit 0 ;;\n"
                           "esac\nexec /usr/bin/git \"$@\"\n");
  chmod(git.c_str(), 0755);
  test::ServerProcess p(
      {"--RegDir", reg, "--GitPath", git, "--StaticRoot=", "--BindAddress", "127.0.0.1:0"});
  ASSERT_NE(p.WaitForListening(), 0) << p.Stderr();

  auto log = p.Log();
  const size_t starting = indexOf(log, "KYVO Registry API Server Starting");
  const size_t version = indexOf(log, "morvane version");
  const size_t findings = indexOf(log, "Registry data findings");
  const size_t loaded = indexOf(log, "Registry loaded");
  ASSERT_LT(loaded, log.size()) << p.Stderr();
  EXPECT_LT(starting, version);
  EXPECT_LT(version, findings);
  EXPECT_LT(findings, loaded);
  EXPECT_TRUE(log[starting].fields.size() == 3) << log[starting].raw;  // time, level, msg
  EXPECT_TRUE(std::regex_match(log[version].Get("version"), std::regex(R"(\d+\.\d+\.\d+.*)")))
      << log[version].raw;
  EXPECT_NE(log[version].Get("commit"), "");

  EXPECT_EQ(log[findings].Get("level"), "warning");
  // Each kind with as many entries as the load wrote (all of them, below the cap), the short
  // line among them; the total is their sum.
  std::regex kind(R"(([^;]+): (\d+)(; )?)");
  const std::string kinds = log[findings].Get("kinds");
  EXPECT_NE(kinds.find("Short line detected: 1"), std::string::npos) << kinds;
  size_t total = 0;
  for (std::sregex_iterator it(kinds.begin(), kinds.end(), kind), none; it != none; ++it) {
    size_t written = 0;
    for (size_t i = 0; i < findings; ++i) written += log[i].Get("msg") == (*it)[1].str();
    EXPECT_EQ(std::to_string(written), (*it)[2].str()) << (*it)[1];
    total += written;
  }
  EXPECT_EQ(log[findings].Get("findings"), std::to_string(total)) << log[findings].raw;

  const test::LogEntry& l = log[loaded];
  EXPECT_EQ(l.Get("level"), "info");
  EXPECT_EQ(l.Get("commit"), first);
  EXPECT_EQ(l.Get("objects"), "4") << l.raw;  // two schemas, two maintainers
  EXPECT_EQ(l.Get("query_view_objects"), "4") << l.raw;
  for (const char* set : {"root_zone", "roa", "query_view", "lookup", "took", "registry"})
    EXPECT_TRUE(std::regex_match(l.Get(set), kDuration)) << set << ": " << l.raw;
  for (const char* size : {"root_zone_records", "roa_entries", "lookup_bytes", "resident_bytes"})
    EXPECT_TRUE(std::regex_match(l.Get(size), std::regex(R"(\d+)"))) << size << ": " << l.raw;
  EXPECT_GT(std::stoull(l.Get("resident_bytes")), 1u << 20);

  // Nothing new.
  p.Signal(SIGHUP);
  ASSERT_TRUE(waitForNth(p, "Registry refresh finished", 1)) << p.Stderr();
  auto end = withMsg(p, "Registry refresh finished");
  EXPECT_EQ(end[0].Get("outcome"), "unchanged") << end[0].raw;
  EXPECT_EQ(end[0].Get("error"), "");
  EXPECT_TRUE(std::regex_match(end[0].Get("took"), kDuration)) << end[0].raw;

  // A new commit, loaded.
  ASSERT_EQ(test::Shell(test::GitIn(reg, "commit -q --allow-empty -m second")), 0);
  const std::string second = head(reg);
  p.Signal(SIGHUP);
  ASSERT_TRUE(waitForNth(p, "Registry refresh finished", 2)) << p.Stderr();
  end = withMsg(p, "Registry refresh finished");
  EXPECT_EQ(end[1].Get("outcome"), "loaded " + second) << end[1].raw;
  auto loads = withMsg(p, "Registry loaded");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].Get("commit"), second);
  EXPECT_EQ(withMsg(p, "Registry data findings").size(), 2u);

  // git fails: its message is in the failure's entry, trimmed, bounded and escaped.
  test::WriteFile(fail, "");
  p.Signal(SIGHUP);
  ASSERT_TRUE(waitForNth(p, "Registry refresh finished", 3)) << p.Stderr();
  end = withMsg(p, "Registry refresh finished");
  EXPECT_EQ(end[2].Get("outcome"), "failed") << end[2].raw;
  EXPECT_TRUE(end[2].Get("error").starts_with("git fetch: exit status 128: fatal:")) << end[2].raw;
  auto fetch = withMsg(p, "Failed to execute git fetch");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].Get("error"), "exit status 128");
  EXPECT_EQ(fetch[0].Get("gitPath"), git);
  EXPECT_NE(fetch[0].raw.find("stderr=\"fatal: unable to access remote\\a\\nxxx"),
            std::string::npos)
      << fetch[0].raw;
  EXPECT_EQ(fetch[0].Get("stderr").size(), 1000u);
  EXPECT_LT(fetch[0].raw.size(), 1400u);
  // A failure without a word on standard error keeps the entry's own fields alone.
  EXPECT_EQ(withMsg(p, "Failed to execute git reset").size(), 0u);

  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace morvane
