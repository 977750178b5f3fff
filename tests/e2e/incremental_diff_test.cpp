// Reloads that rebuild only what a commit changed answer exactly as full loads do: two real
// servers on one generated history, one with --IncrementalReload (when the binary has it; until
// then both do full loads and the test holds trivially), the other loading every commit from
// nothing, are moved commit by commit (a few times two commits at once) with SIGHUP. After each
// refresh every kind of answer about the data is compared byte for byte: the whole data set and
// every answer about the objects the commit touched after each step, every answer about every
// object every few steps and at the end. The commits a reload cannot take piecewise say why in
// the log, once each.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "support/answer_snapshot.hpp"
#include "support/generated_history.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSeed = 23;
constexpr int kCommits = 240;
// Every answer about every object on every this many steps.
constexpr size_t kWholeEvery = 25;
constexpr char kOption[] = "--IncrementalReload";

// Why the history's commits are loaded whole (HistoryCommit::wholeLoad), and the reason the
// log gives for each.
const std::map<std::string, std::string> kFallBacks = {
    {"schema", "the schema changed"},
    {"filter list", "a filter list changed"},
    {"type directory", "a type directory was added or removed"},
    {"outside the object directories", "a file outside the object directories changed"},
    {"not descending", "the commit does not descend from the loaded one"},
    {"many files", "too many files changed"},
    {"link changed", "a link or submodule changed"},
    {"links held", "the registry holds links"},
};

// A refresh reloaded piecewise, or (for a commit loaded whole) said once why not.
void expectReloadKind(const std::vector<test::LogEntry>& lines, const std::string& wholeLoad,
                      const std::string& label) {
  std::vector<std::string> reasons;
  size_t piecewise = 0;
  for (const auto& e : lines) {
    if (e.Get("msg") == "Incremental reload not possible") reasons.push_back(e.Get("reason"));
    piecewise += e.Get("msg") == "Registry reloaded incrementally";
  }
  if (wholeLoad.empty()) {
    EXPECT_EQ(reasons, std::vector<std::string>{}) << label;
    EXPECT_EQ(piecewise, 1u) << label;
    return;
  }
  EXPECT_EQ(reasons, std::vector<std::string>{kFallBacks.at(wholeLoad)}) << label;
  EXPECT_EQ(piecewise, 0u) << label;
}

bool binaryHasOption(const std::string& option) {
  test::ServerProcess help({"--help"});
  help.Wait();
  return (help.Stdout() + help.Stderr()).find(option) != std::string::npos;
}

// One server on the shared working copy, with its listeners and how far its log was read.
struct Server {
  std::unique_ptr<test::ServerProcess> proc;
  test::AnswerPorts ports;
  size_t logRead = 0;

  Server(const std::string& repo, bool incremental) {
    std::vector<std::string> args = {
        "--RegDir",         repo,           "--BindAddress", "127.0.0.1:0",    "--StaticRoot=",
        "--AutoPull=false", "--RTRAddress", "127.0.0.1:0",   "--WhoisAddress", "127.0.0.1:0"};
    if (incremental) args.push_back(kOption);
    proc = std::make_unique<test::ServerProcess>(args);
    ports.http = proc->WaitForListening(60s);
    for (const auto& e : proc->Log()) {
      if (e.Get("msg") == "whois service started") ports.whois = std::stoi(e.Get("port"));
      if (e.Get("msg") == "Starting RTR server") ports.rtr = std::stoi(e.Get("port"));
    }
  }

  // The log lines of the refresh that ended in "Registry refresh finished", once it has.
  std::optional<std::vector<test::LogEntry>> refreshed() {
    const std::string err = proc->Stderr();
    const size_t end = err.find("msg=\"Registry refresh finished\"", logRead);
    if (end == std::string::npos) return std::nullopt;
    const size_t lineEnd = err.find('\n', end);
    if (lineEnd == std::string::npos) return std::nullopt;
    std::vector<test::LogEntry> lines;
    for (size_t at = logRead; at < lineEnd;) {
      const size_t nl = err.find('\n', at);
      lines.push_back(test::ParseLogLine(std::string_view(err).substr(at, nl - at)));
      at = nl + 1;
    }
    logRead = lineEnd + 1;
    return lines;
  }

  // Waits until the refresh asked for has ended with `commit` loaded and the history index
  // holds it (RDAP answers carry its events); the refresh's log lines, none on time-out.
  std::optional<std::vector<test::LogEntry>> waitLoaded(const std::string& commit) {
    std::vector<test::LogEntry> lines;
    const bool ended = test::WaitUntil(
        [&] {
          if (auto got = refreshed()) lines = std::move(*got);
          return !lines.empty();
        },
        60s);
    if (!ended || lines.back().Get("outcome") != "loaded " + commit) {
      ADD_FAILURE() << "no load of " << commit << ":\n" << proc->Stderr();
      return std::nullopt;
    }
    const bool indexed = test::WaitUntil(
        [&] {
          auto j = nlohmann::json::parse(test::Get(ports.http, "/api/status").body, nullptr, false);
          return j.is_object() && j["history"]["commit"] == commit &&
                 j["history"]["state"] == "ready";
        },
        30s);
    if (!indexed) {
      ADD_FAILURE() << "history not at " << commit << ": "
                    << test::Get(ports.http, "/api/status").body;
      return std::nullopt;
    }
    return lines;
  }
};

TEST(IncrementalDiffTest, EveryAnswerAsAFullLoadGivesAlongAGeneratedHistory) {
  test::TempDir tmp;
  const std::string repo = tmp.path() + "/registry";
  const std::vector<test::HistoryCommit> history =
      test::WriteGeneratedHistory(repo, kSeed, kCommits);
  ASSERT_EQ(history.size(), static_cast<size_t>(kCommits) + 1);
  const bool incremental = binaryHasOption(kOption);
  Server full(repo, false), piecewise(repo, incremental);
  ASSERT_NE(full.ports.http, 0) << full.proc->Stderr();
  ASSERT_NE(piecewise.ports.http, 0) << piecewise.proc->Stderr();
  ASSERT_NE(piecewise.ports.whois * piecewise.ports.rtr, 0) << piecewise.proc->Stderr();
  // The start-up load's lines are not a refresh's.
  full.logRead = full.proc->Stderr().size();
  piecewise.logRead = piecewise.proc->Stderr().size();

  auto compare = [&](const std::string& label, std::vector<std::string> objects) {
    auto wanted =
        std::async(std::launch::async, [&] { return test::FetchAnswers(full.ports, objects); });
    const test::Answers got = test::FetchAnswers(piecewise.ports, objects);
    const test::Answers want = wanted.get();
    const std::string diff = test::DiffAnswers(want, got);
    if (!diff.empty()) ADD_FAILURE() << label << "\n" << diff;
    return diff.empty();
  };
  ASSERT_TRUE(compare("base commit", test::ListObjects(full.ports.http)));

  size_t step = 1;
  std::set<std::string> fellBackFor;
  for (size_t i = 1; i < history.size(); ++step) {
    // One refresh moves over this commit and, now and then, the next.
    const size_t first = i;
    while (history[i].withNext && i + 1 < history.size()) ++i;
    const test::HistoryCommit& to = history[i++];
    std::set<std::string> touched;
    std::string subjects, wholeLoad;
    for (size_t k = first; k < i; ++k) {
      touched.insert(history[k].touched.begin(), history[k].touched.end());
      subjects += "\n  commit " + std::to_string(k) + ": " + history[k].subject;
      if (wholeLoad.empty()) wholeLoad = history[k].wholeLoad;
    }
    ASSERT_EQ(test::Shell("git -C '" + repo + "' reset -q --hard " + to.hash), 0);
    full.proc->Signal(SIGHUP);
    piecewise.proc->Signal(SIGHUP);
    const std::string label = "step " + std::to_string(step) + subjects;
    ASSERT_TRUE(full.waitLoaded(to.hash)) << label;
    const auto lines = piecewise.waitLoaded(to.hash);
    ASSERT_TRUE(lines) << label;

    const bool whole = step % kWholeEvery == 0 || i == history.size();
    std::vector<std::string> objects(touched.begin(), touched.end());
    if (whole)
      for (const std::string& p : test::ListObjects(full.ports.http))
        if (!touched.count(p)) objects.push_back(p);
    ASSERT_TRUE(compare(label, objects));
    if (incremental) expectReloadKind(*lines, wholeLoad, label);
    if (!wholeLoad.empty()) fellBackFor.insert(wholeLoad);
  }
  // The history holds every kind of commit that is loaded whole.
  EXPECT_EQ(fellBackFor.size(), kFallBacks.size());
  for (Server* s : {&full, &piecewise}) {
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(), 0);
  }
}

}  // namespace
}  // namespace morvane
