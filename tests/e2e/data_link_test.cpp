// A commit that makes the data directory a link out of the working copy, in the real binary:
// HTTP and whois serve nothing of what lies there, and the load reads as one whose data
// directory is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "TOKEN-3e9b-outside-the-working-copy";

std::string git(const std::string& regDir, const std::string& args) {
  return test::GitIn(regDir, args);
}

// Commits what `change` (a shell command run in the working copy) does, and returns the hash.
std::string commit(const std::string& regDir, const std::string& change) {
  const std::string head = regDir + "/../head";
  EXPECT_EQ(test::Shell("cd '" + regDir + "' && " + change + " && " + git(regDir, "add -A") +
                        " && " + git(regDir, "commit -q -m change") + " && " +
                        git(regDir, "rev-parse HEAD") + " > '" + head + "'"),
            0);
  std::string hash = test::ReadFile(head);
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

// Asks for a refresh and waits until the registry of `hash` is served.
bool refreshTo(test::RunningServer& s, const std::string& hash) {
  s.proc->Signal(SIGHUP);
  for (int i = 0; i < 400; ++i) {
    if (test::Get(s.port, "/api/registry/.meta").body.find(hash) != std::string::npos) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

int whoisPort(test::ServerProcess& p) {
  for (const auto& e : p.Log())
    if (e.Get("msg") == "whois service started") return std::stoi(e.Get("port"));
  return 0;
}

// What the log says from entry `from` on about what could not be read: message, type, and
// path within the working copy; `error` collects the error fields.
std::vector<std::string> unread(const test::RunningServer& s, size_t from,
                                std::vector<std::string>& errors) {
  std::vector<std::string> out;
  auto log = s.proc->Log();
  for (size_t i = from; i < log.size(); ++i) {
    const std::string msg = log[i].Get("msg");
    if (msg != "Failed to read registry type directory" && msg != "Unable to open filter file")
      continue;
    std::string path = log[i].Get("path");
    if (path.starts_with(s.regDir)) path.erase(0, s.regDir.size());
    out.push_back(msg + " " + log[i].Get("type") + " " + path);
    errors.push_back(log[i].Get("error"));
  }
  return out;
}

// The answers that would show the objects of the linked directory.
const char* const kTargets[] = {
    "/api/registry/aut-num/AS4242420003", "/api/registry/aut-num/AS4242429999",
    "/api/registry/aut-num?raw",          "/api/registry/",
    "/api/whois?q=AS4242420003",          "/api/whois?q=AS4242429999",
};

TEST(DataLinkTest, ADataLinkOutOfTheWorkingCopyReadsAsAMissingDataDirectory) {
  // The directory the link leads to holds a whole registry, with the token in two objects.
  test::TempDir outside;
  fs::copy(test::FixturePath("lookup") + "/data", outside.path() + "/data",
           fs::copy_options::recursive);
  const std::string autNum =
      "aut-num:            AS4242420003\nas-name:            " + std::string(kToken) +
      "\nmnt-by:             KYVO-MNT\n";
  outside.Write("data/aut-num/AS4242420003", autNum);
  outside.Write("data/aut-num/AS4242429999",
                "aut-num:            AS4242429999\nas-name:            " + std::string(kToken) +
                    "\nmnt-by:             KYVO-MNT\n");

  struct Case {
    const char* name;
    std::string change;  // run in the working copy
    std::string error;   // of every entry about what could not be read
  } cases[] = {
      {"data deleted", "git rm -rq data", "No such file or directory"},
      {"data a link out", "git rm -rq data && ln -s '" + outside.path() + "/data' data",
       "link leads outside the registry directory"},
  };
  std::vector<std::vector<std::string>> reported;
  for (const auto& c : cases) {
    auto s = test::StartServer("lookup", {"--AutoPull=false", "-w", "127.0.0.1:0"});
    ASSERT_TRUE(s->proc->WaitForLog("whois service started"));
    const int whois = whoisPort(*s->proc);
    ASSERT_GT(whois, 0) << s->proc->Stderr();
    // The server serves the working copy's objects before the commit.
    ASSERT_NE(test::Get(s->port, "/api/registry/aut-num/AS4242420003").body.find("THREE"),
              std::string::npos);
    const size_t logged = s->proc->Log().size();

    ASSERT_TRUE(refreshTo(*s, commit(s->regDir, c.change))) << c.name << s->proc->Stderr();
    for (const char* target : kTargets) {
      auto r = test::Get(s->port, target);
      EXPECT_EQ(r.raw.find(kToken), std::string::npos) << c.name << " " << target;
    }
    for (std::string q : {"AS4242420003", "AS4242429999", "-i mnt-by KYVO-MNT"}) {
      auto r = test::RawRequest(whois, q + "\r\n");
      EXPECT_NE(r.raw.find("%ERROR:101: no entries found"), std::string::npos) << c.name << q;
      EXPECT_EQ(r.raw.find(kToken), std::string::npos) << c.name << " " << q;
    }
    // The ROA set of the previous commit stays, as when the filter lists are gone.
    auto roa = test::Get(s->port, "/api/roa/json");
    EXPECT_EQ(roa.status, 200) << c.name;
    EXPECT_NE(roa.body.find("172.20."), std::string::npos) << c.name;
    EXPECT_EQ(s->proc->Stderr().find(kToken), std::string::npos) << c.name;
    std::vector<std::string> errors;
    reported.push_back(unread(*s, logged, errors));
    EXPECT_FALSE(reported.back().empty()) << c.name << s->proc->Stderr();
    for (const std::string& e : errors) EXPECT_NE(e.find(c.error), std::string::npos) << e;
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(), 0) << c.name;
  }
  // The link is reported where a missing directory is, entry for entry.
  EXPECT_EQ(reported[0], reported[1]);
}

}  // namespace
}  // namespace morvane
