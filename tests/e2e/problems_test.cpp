// /api/registry/problems of the real binary against its own log: on the problems fixture
// (one of each finding), every entry that a load logs about the data is listed, and nothing
// else; after a new commit, the list is that of the new load.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Finding = std::tuple<std::string, std::string, std::string, std::string>;

// The root zone's builder logs the zones' own objects it misses: no data a maintainer wrote.
bool aboutTheData(const test::LogEntry& e) {
  const std::string level = e.Get("level"), msg = e.Get("msg");
  return (level == "error" || level == "warning") && msg != "Registry data findings" &&
         msg != "DNS: unable to find object in registry";
}

std::string typeOf(const std::string& object) {
  return object.substr(0, object.find('/'));
}

// What a log entry says of a finding: reason, object (or its type where the entry names only
// the type), attribute, detail.
Finding fromLog(const test::LogEntry& e, const std::string& data) {
  const std::string msg = e.Get("msg");
  std::string path = e.Get("path");
  if (path.starts_with(data + "/")) path = path.substr(data.size() + 1);
  if (msg == "Failed to read registry type directory")
    return {msg, e.Get("type"), "", e.Get("error")};
  if (msg == "Failed to read attributes from file") return {msg, path, "", e.Get("error")};
  if (msg == "Short line detected") return {msg, path, "", e.Get("line")};
  if (msg == "Schema validation failed") return {msg, e.Get("schema"), e.Get("key"), ""};
  if (msg == "Relation to type that does not exist")
    return {msg, e.Get("type"), e.Get("attribute"), e.Get("relation")};
  if (msg == "Schema record without ref") return {msg, e.Get("object"), "ref", ""};
  if (msg == "Schema record with unusable type name")
    return {msg, e.Get("object"), "ref", e.Get("type")};
  if (msg == "Link to object that does not exist")
    return {msg, e.Get("object"), e.Get("key"), e.Get("value")};
  return {msg, e.Get("object"), e.Get("key"), ""};
}

class ProblemsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { s = test::StartServer("problems", {"--AutoPull=false"}); }

  // The same of a listed problem: the type of an object where the log names the type, the
  // type a schema object describes (as the registry API shows its ref).
  Finding fromList(const nlohmann::json& p) {
    const std::string reason = p["reason"], object = p["object"];
    std::string shown = object;
    if (reason == "Schema validation failed") shown = typeOf(object);
    if (reason == "Relation to type that does not exist") {
      auto ref = nlohmann::json::parse(test::Get(s->port, "/api/registry/" + object + "/ref").body);
      shown = std::string(ref[object]["ref"][0]).substr(std::string("kyvo.").size());
    }
    return {reason, shown, p["attribute"].get<std::string>(), p["detail"].get<std::string>()};
  }

  // The entries about the data from the `n`th load on, up to its "Registry loaded", and the
  // list served then; each sorted.
  std::pair<std::vector<Finding>, std::vector<Finding>> compare(size_t n, std::string commit) {
    std::vector<Finding> logged, listed;
    size_t load = 0;
    for (const auto& e : s->proc->Log()) {
      if (e.Get("msg") == "Registry loaded" && ++load > n) break;
      if (load == n && aboutTheData(e)) logged.push_back(fromLog(e, s->regDir + "/data"));
    }
    auto answer = nlohmann::json::parse(test::Get(s->port, "/api/registry/problems").body);
    EXPECT_EQ(answer["commit"], commit);
    EXPECT_EQ(answer["left_out"], 0);
    for (const auto& p : answer["problems"]) listed.push_back(fromList(p));
    std::sort(logged.begin(), logged.end());
    std::sort(listed.begin(), listed.end());
    return {logged, listed};
  }

  size_t loads() {
    size_t n = 0;
    for (const auto& e : s->proc->Log()) n += e.Get("msg") == "Registry loaded";
    return n;
  }

  std::unique_ptr<test::RunningServer> s;
};

TEST_F(ProblemsE2ETest, ListsWhatEachLoadLogs) {
  auto [logged, listed] = compare(0, s->commit);
  EXPECT_EQ(listed, logged);
  std::vector<std::string> reasons;
  for (const auto& f : logged) reasons.push_back(std::get<0>(f));
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  EXPECT_EQ(reasons.size(), 9u) << "one of each finding";

  // The next commit mends one object and breaks another.
  const std::string reg = s->regDir;
  test::WriteFile(reg + "/data/person/ALICE-KYVO",
                  "person:             ALICE-KYVO\nmnt-by:             ALICE-MNT\n");
  test::WriteFile(reg + "/data/mntner/REGISTRY-MNT",
                  "mntner:             REGISTRY-MNT\nmnt-by:             REGISTRY-MNT\ntiny\n");
  ASSERT_EQ(test::Shell("git -C '" + reg + "' -c user.name=t -c user.email=t@example.invalid " +
                        "commit -q -am second"),
            0);
  s->proc->Signal(SIGHUP);
  ASSERT_TRUE(s->proc->WaitForLog("Registry has changed, refresh started", 20s));
  std::string current;
  for (auto& e : s->proc->Log())
    if (e.Get("msg") == "Registry has changed, refresh started") current = e.Get("current");
  for (int i = 0; i < 400 && loads() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(loads(), 2u) << s->proc->Stderr();
  auto [logged2, listed2] = compare(1, current);
  EXPECT_EQ(listed2, logged2);
  const Finding mended{"Schema validation failed", "person", "colour", ""};
  const Finding broken{"Short line detected", "mntner/REGISTRY-MNT", "", "tiny"};
  EXPECT_EQ(std::count(listed2.begin(), listed2.end(), mended), 0);
  EXPECT_EQ(std::count(listed2.begin(), listed2.end(), broken), 1);
  EXPECT_EQ(listed2.size(), listed.size());
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

}  // namespace
}  // namespace morvane
