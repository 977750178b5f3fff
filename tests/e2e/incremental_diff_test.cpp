// Reloads that rebuild only what a commit changed answer exactly as full loads do: two real
// servers on one generated history, one with --IncrementalReload (when the binary has it; until
// then both do full loads and the test holds trivially), the other loading every commit from
// nothing, are moved commit by commit (a few times two commits at once) with SIGHUP; once, the
// working copy also holds a file no commit has. After each refresh every kind of answer about
// the data is compared byte for byte: the whole data set and every answer about the objects the
// commit touched after each step, every answer about every object every few steps and at the
// end. Each refresh says in the log that it reloaded piecewise or, for the commits it cannot
// take so, why not.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "support/answer_snapshot.hpp"
#include "support/generated_history.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// Another history: MORVANE_HISTORY_SEED=N in the environment.
constexpr uint64_t kSeed = 23;
constexpr int kCommits = 240;
// Every answer about every object, and the data sets through every view, on every this many
// steps.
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
    {"uncommitted", "the working copy has uncommitted changes"},
    {"read uncommitted", "the loaded registry was read from uncommitted changes"},
};

// From this step on, the first that is not loaded whole finds a file in the working copy that
// no commit holds, which the next step's clean-up takes away again.
constexpr size_t kUncommittedFrom = 30;
constexpr char kUncommittedObject[] = "person/UNCOMMITTED-KYVO";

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

// One refresh's worth of the history: the commit it moves to (over the one before it, now
// and then), the objects they touched, and why it is loaded whole.
struct Step {
  std::string hash, label, wholeLoad;
  std::set<std::string> touched;
  void Add(const std::string& object, const std::string& reason) {
    touched.insert(object);
    if (wholeLoad.empty()) wholeLoad = reason;
  }
};

Step takeStep(const std::vector<test::HistoryCommit>& history, size_t& i, size_t n) {
  Step step;
  step.label = "step " + std::to_string(n);
  const size_t first = i;
  while (history[i].withNext && i + 1 < history.size()) ++i;
  step.hash = history[i++].hash;
  for (size_t k = first; k < i; ++k) {
    step.touched.insert(history[k].touched.begin(), history[k].touched.end());
    step.label += "\n  commit " + std::to_string(k) + ": " + history[k].subject;
    if (step.wholeLoad.empty()) step.wholeLoad = history[k].wholeLoad;
  }
  return step;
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
  const char* seedText = std::getenv("MORVANE_HISTORY_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : kSeed;
  SCOPED_TRACE("history seed " + std::to_string(seed));
  const std::vector<test::HistoryCommit> history =
      test::WriteGeneratedHistory(repo, seed, kCommits);
  ASSERT_EQ(history.size(), static_cast<size_t>(kCommits) + 1);
  const bool incremental = binaryHasOption(kOption);
  Server full(repo, false), piecewise(repo, incremental);
  ASSERT_NE(full.ports.http, 0) << full.proc->Stderr();
  ASSERT_NE(piecewise.ports.http, 0) << piecewise.proc->Stderr();
  ASSERT_NE(piecewise.ports.whois * piecewise.ports.rtr, 0) << piecewise.proc->Stderr();
  // The start-up load's lines are not a refresh's.
  full.logRead = full.proc->Stderr().size();
  piecewise.logRead = piecewise.proc->Stderr().size();

  auto compare = [&](const std::string& label, std::vector<std::string> objects, bool all) {
    auto wanted = std::async(std::launch::async,
                             [&] { return test::FetchAnswers(full.ports, objects, all); });
    const test::Answers got = test::FetchAnswers(piecewise.ports, objects, all);
    const test::Answers want = wanted.get();
    const std::string diff = test::DiffAnswers(want, got);
    if (!diff.empty()) ADD_FAILURE() << label << "\n" << diff;
    return diff.empty();
  };
  ASSERT_TRUE(compare("base commit", test::ListObjects(full.ports.http), true));

  std::set<std::string> fellBackFor;
  bool uncommitted = false;
  // The reloads whose RDAP index was patched from the one before rather than built.
  size_t patchedRdap = 0;
  for (size_t i = 1, n = 1; i < history.size(); ++n) {
    Step step = takeStep(history, i, n);
    ASSERT_EQ(test::Shell("git -C '" + repo + "' reset -q --hard " + step.hash + " && git -C '" +
                          repo + "' clean -q -f -d"),
              0);
    // The registry loaded last holds an object no commit has: what this commit changed does not
    // tell a reload from it that the object is gone, and the reload says so before anything
    // else it would find in the commit.
    if (std::exchange(uncommitted, false)) {
      step.touched.insert(kUncommittedObject);
      step.wholeLoad = "read uncommitted";
    }
    if (n >= kUncommittedFrom && step.wholeLoad.empty() && !fellBackFor.count("uncommitted")) {
      test::WriteFile(repo + "/data/" + kUncommittedObject,
                      "person:             Not Committed\nnic-hdl:            UNCOMMITTED-KYVO\n"
                      "mnt-by:             KYVO-MNT\nsource:             KYVO\n");
      step.Add(kUncommittedObject, "uncommitted");
      step.label += "\n  and " + std::string(kUncommittedObject) + ", not committed";
      uncommitted = true;
    }
    full.proc->Signal(SIGHUP);
    piecewise.proc->Signal(SIGHUP);
    ASSERT_TRUE(full.waitLoaded(step.hash)) << step.label;
    const auto lines = piecewise.waitLoaded(step.hash);
    ASSERT_TRUE(lines) << step.label;

    std::vector<std::string> objects(step.touched.begin(), step.touched.end());
    const bool all = n % kWholeEvery == 0 || i == history.size();
    if (all)
      for (const std::string& p : test::ListObjects(full.ports.http))
        if (!step.touched.count(p)) objects.push_back(p);
    ASSERT_TRUE(compare(step.label, objects, all));
    if (incremental) expectReloadKind(*lines, step.wholeLoad, step.label);
    for (const auto& e : *lines) {
      patchedRdap += e.Get("msg") == "RDAP indexes built" && e.Get("patched") == "true";
    }
    if (!step.wholeLoad.empty()) fellBackFor.insert(step.wholeLoad);
  }
  // The history holds every kind of commit that is loaded whole.
  EXPECT_EQ(fellBackFor.size(), kFallBacks.size());
  if (incremental) {
    EXPECT_GT(patchedRdap, 0u);
  }
  for (Server* s : {&full, &piecewise}) {
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(), 0);
  }
}

}  // namespace
}  // namespace morvane
