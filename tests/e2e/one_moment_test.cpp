// One load, one moment, on the wire: clients poll every kind of endpoint (the registry API, the
// ROA and DNS answers, look-ups, /api/whois, RDAP, /api/status, the whois listener and the RTR
// cache) of the real binary while it reloads commit after commit. No answer names two loads,
// and once any client has been served a commit by /api/registry/.meta or /api/status, no
// request sent afterwards is answered from an earlier one: the registry is published after
// everything derived from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "rtr/rtr_client.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

constexpr int kCommits = 6;
// Committer dates one hour apart, so that each commit's Last-Modified names it.
constexpr std::time_t kFirstDate = 1767225600;  // 2026-01-01
constexpr char kRoute[] = "data/route/10.154.0.0_28";
constexpr char kAutNum[] = "data/aut-num/AS4242420001";

std::string httpDate(std::time_t t) {
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  return buf;
}

// What a load is known by: its commit, its committer date and its RTR serial.
struct Loads {
  std::map<std::string, int> byCommit, byDate;
  uint32_t firstSerial = 0;
};

// Commit `n` (1 and up) moves the route to another origin, so that the ROA set and the RTR
// serial change with it, and names itself in the aut-num's remarks.
std::string commitGeneration(const std::string& regDir, int n) {
  const std::string route = test::ReadFile(regDir + "/" + kRoute);
  test::WriteFile(regDir + "/" + kRoute,
                  std::regex_replace(route, std::regex("origin: *AS[0-9]+"),
                                     "origin:             AS" + std::to_string(4242420100 + n)));
  std::string autNum = test::ReadFile(regDir + "/" + kAutNum);
  autNum = std::regex_replace(autNum, std::regex("remarks: *generation [0-9]+\n"), "");
  test::WriteFile(regDir + "/" + kAutNum,
                  autNum + "remarks:            generation " + std::to_string(n) + "\n");
  const std::string date = "@" + std::to_string(kFirstDate + n * 3600) + " +0000";
  EXPECT_EQ(test::Shell("GIT_COMMITTER_DATE='" + date + "' " +
                        test::GitIn(regDir, "commit -q -a -m generation")),
            0);
  std::string hash;
  if (FILE* p = popen(("git -C '" + regDir + "' log -1 --format=%H").c_str(), "r")) {
    char buf[128] = {0};
    if (fgets(buf, sizeof buf, p)) hash = buf;
    pclose(p);
  }
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

// One poll of one endpoint: the load it was answered from (-1: not known) and, for the ones
// that name the registry, that it did.
struct Seen {
  int load = -1;
  bool registry = false;
  std::string what;
};

class Poller {
 public:
  Poller(int http, int whois, int rtr, const Loads& loads)
      : http_(http), whois_(whois), rtr_(rtr), loads_(loads) {}

  Seen poll(size_t kind) {
    static const char* paths[] = {
        "/api/registry/route/10.154.0.0_28",
        "/api/roa/json",
        "/api/roa/bird/2/4",
        "/api/dns/root-zone",
        "/api/lookup/origin/AS4242420001",
        "/api/whois?q=AS4242420001",
        "/rdap/autnum/4242420001",
    };
    constexpr size_t kPaths = sizeof paths / sizeof paths[0];
    if (kind < kPaths) return byDate(paths[kind]);
    switch (kind - kPaths) {
      case 0:
        return meta();
      case 1:
        return status();
      case 2:
        return whoisListener();
      default:
        return rtrCache();
    }
  }
  static constexpr size_t kKinds = 11;

 private:
  Seen byDate(const char* path) {
    test::HttpResponse r = test::Get(http_, path);
    EXPECT_EQ(r.status, 200) << path << r.body;
    auto it = loads_.byDate.find(r.Header("Last-Modified"));
    return {it == loads_.byDate.end() ? -1 : it->second, false, path};
  }
  Seen meta() {
    test::HttpResponse r = test::Get(http_, "/api/registry/.meta");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("Commit")) return {-1, false, ".meta " + r.body};
    return {commitLoad(j["Commit"]), true, ".meta"};
  }
  // Every member that names a load names the same one.
  Seen status() {
    test::HttpResponse r = test::Get(http_, "/api/status");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {-1, false, "status " + r.body};
    const int registry = commitLoad(j["registry"]["commit"]);
    EXPECT_EQ(commitLoad(j["registry"]["commit"]), registry) << r.body;
    EXPECT_EQ(commitLoad(j["roa"]["commit"]), registry) << r.body;
    EXPECT_EQ(static_cast<int>(j["rtr"]["serial"].get<uint32_t>() - loads_.firstSerial), registry)
        << r.body;
    if (j.contains("lookup") && j["lookup"].contains("registry_commit")) {
      EXPECT_EQ(commitLoad(j["lookup"]["registry_commit"]), registry) << r.body;
    }
    return {registry, true, "status"};
  }
  Seen whoisListener() {
    int fd = test::ConnectLoopback(whois_);
    if (fd < 0) return {-1, false, "whois: no connection"};
    test::SendAll(fd, "AS4242420001\r\n");
    std::string got = test::ReadFrom(fd, SIZE_MAX, 10s);
    ::close(fd);
    std::smatch m;
    if (!std::regex_search(got, m, std::regex("generation ([0-9]+)"))) return {0, false, "whois"};
    return {std::stoi(m[1]), false, "whois"};
  }
  // A Serial Notify of the next serial may come before or after the answer.
  Seen rtrCache() {
    rtr::test::Client c(rtr_);
    if (!c.connected() || !c.send(rtr::test::Reset(1))) return {-1, false, "rtr: no connection"};
    auto endOfData = [](std::string_view b) -> std::optional<uint32_t> {
      for (const auto& pdu : rtr::test::Split(b)) {
        if (pdu.Type == 7) return rtr::test::Get32(b, 8);
        b.remove_prefix(pdu.Length);
      }
      return std::nullopt;
    };
    std::string got = c.readUntil([&](const std::string& b) { return endOfData(b).has_value(); });
    auto serial = endOfData(got);
    if (!serial) return {-1, false, "rtr: no End of Data"};
    return {static_cast<int>(*serial - loads_.firstSerial), false, "rtr"};
  }
  int commitLoad(const nlohmann::json& commit) const {
    if (!commit.is_string()) return -1;
    auto it = loads_.byCommit.find(commit.get<std::string>());
    return it == loads_.byCommit.end() ? -1 : it->second;
  }

  int http_, whois_, rtr_;
  const Loads& loads_;
};

TEST(OneMomentTest, NoRequestSeesTwoLoadsAcrossReloads) {
  // Large enough that building what a load derives takes a while.
  auto s = std::make_unique<test::RunningServer>();
  s->regDir = s->dir.path() + "/registry";
  s->commit = test::MakeGitRegistry("generated", s->regDir);
  s->proc = std::make_unique<test::ServerProcess>(std::vector<std::string>{
      "--RegDir", s->regDir, "--BindAddress", "127.0.0.1:0", "--StaticRoot=", "--AutoPull=false",
      "--RTRAddress", "127.0.0.1:0", "--WhoisAddress", "127.0.0.1:0"});
  s->port = s->proc->WaitForListening(60s);
  ASSERT_NE(s->port, 0) << s->proc->Stderr();
  int whoisPort = 0, rtrPort = 0;
  for (const auto& e : s->proc->Log()) {
    if (e.Get("msg") == "whois service started") whoisPort = std::stoi(e.Get("port"));
    if (e.Get("msg") == "Starting RTR server") rtrPort = std::stoi(e.Get("port"));
  }
  ASSERT_GT(whoisPort, 0) << s->proc->Stderr();
  ASSERT_GT(rtrPort, 0) << s->proc->Stderr();

  Loads loads;
  loads.byCommit[s->commit] = 0;
  {
    std::string ct;
    if (FILE* p = popen(("git -C '" + s->regDir + "' log -1 --format=%ct").c_str(), "r")) {
      char buf[64] = {0};
      if (fgets(buf, sizeof buf, p)) ct = buf;
      pclose(p);
    }
    loads.byDate[httpDate(std::stoll(ct))] = 0;
  }
  auto status = nlohmann::json::parse(test::Get(s->port, "/api/status").body);
  loads.firstSerial = status["rtr"]["serial"].get<uint32_t>();
  // Known before they are loaded: the pollers only read the tables.
  std::vector<std::string> hashes;
  test::TempDir work;
  const std::string clone = work.path() + "/w";
  ASSERT_EQ(test::Shell("git clone -q '" + s->regDir + "' '" + clone + "'"), 0);
  for (int n = 1; n <= kCommits; ++n) {
    hashes.push_back(commitGeneration(clone, n));
    loads.byCommit[hashes.back()] = n;
    loads.byDate[httpDate(kFirstDate + n * 3600)] = n;
  }
  ASSERT_EQ(test::Shell(test::GitIn(s->regDir, "fetch -q '" + clone + "' master")), 0);

  // The newest load a client has been served the registry of: no request sent after that may
  // be answered from an earlier one.
  std::atomic<int> registryServed{0};
  std::atomic<bool> done{false};
  std::atomic<size_t> polls{0};
  std::mutex failuresMu;
  std::vector<std::string> failures;
  std::vector<std::thread> pollers;
  for (size_t t = 0; t < 4; ++t) {
    pollers.emplace_back([&, t] {
      Poller p(s->port, whoisPort, rtrPort, loads);
      for (size_t i = t; !done.load(); ++i) {
        const int floor = registryServed.load();
        Seen seen = p.poll(i % Poller::kKinds);
        polls.fetch_add(1);
        if (seen.load < floor) {
          std::lock_guard lock(failuresMu);
          failures.push_back(seen.what + " answered from load " + std::to_string(seen.load) +
                             " after load " + std::to_string(floor) + " was served");
        }
        if (seen.registry)
          for (int was = registryServed.load(); seen.load > was;)
            registryServed.compare_exchange_weak(was, seen.load);
      }
    });
  }
  for (int n = 1; n <= kCommits; ++n) {
    // The working copy moves to the next commit, and a hang-up asks for a refresh.
    ASSERT_EQ(test::Shell(test::GitIn(s->regDir, "reset -q --hard " + hashes[n - 1])), 0);
    s->proc->Signal(SIGHUP);
    for (auto end = std::chrono::steady_clock::now() + 60s;
         registryServed.load() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(registryServed.load(), n) << s->proc->Stderr();
  }
  done = true;
  for (auto& t : pollers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << polls.load() << " polls, first "
                                << failures.front();
  EXPECT_GT(polls.load(), 100u);
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

}  // namespace
}  // namespace morvane
