// Git synchronisation: the start-up checks, the commit hash, pulling the working copy, and the
// refresh task that reloads the registry when the commit changes.
#include "registry/sync.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/duration.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "registry/current.hpp"
#include "registry/ticker.hpp"
#include "server/load_status.hpp"
#include "server/refresh_request.hpp"

namespace morvane {

namespace {

constexpr std::chrono::nanoseconds kMinTime = std::chrono::minutes(10);

// Touched by the main task before the refresh task starts, and by the refresh task alone
// afterwards.
std::string previousCommit;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

// Exactly the bytes git printed, with no line feed of our own.
void writeOutput(std::string_view label, const std::string& output) {
  std::fwrite(label.data(), 1, label.size(), stdout);
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
}

// Ticks on the interval; a refresh asked for in between (SIGHUP) runs at once and leaves the
// schedule of the ticks as it was.
[[noreturn]] void refreshTask(RefreshSettings settings) {
  using Clock = RefreshTicker::Clock;
  RefreshTicker ticker(settings.refresh, Clock::now());
  Clock::time_point due = ticker.Next(Clock::now());
  for (;;) {
    if (RefreshDemand().WaitUntil(due)) {
      refreshTick(settings);
      continue;
    }
    refreshTick(settings);
    due = ticker.Next(Clock::now());
  }
}

}  // namespace

const std::string& PreviousCommit() {
  return previousCommit;
}
void SetPreviousCommit(std::string commit) {
  previousCommit = std::move(commit);
}

namespace {

// The first failure of a refresh is what its status shows: the command, how it ended and what
// git said on standard error (which the log leaves out), bounded.
void noteFailure(std::string* error, std::string_view command, const ProcessResult& run) {
  if (!error || !error->empty()) return;
  constexpr size_t kMaxSaid = 1000;
  *error = std::string(command) + ": " + run.error;
  std::string_view said = trimSpace(run.err);
  if (!said.empty()) *error += ": " + std::string(said.substr(0, kMaxSaid));
}

std::string commitHash(const std::string& regDir, const std::string& gitPath, std::string* error) {
  ProcessResult run = RunProcess(gitPath, {"log", "-1", "--format=%H"}, regDir);
  if (!run.ok) {
    log::Error("Failed to execute git log",
               {{"error", run.error}, {"gitPath", gitPath}, {"regDir", regDir}});
    noteFailure(error, "git log", run);
  }
  return std::string(trimSpace(run.out));
}

void pull(const std::string& regDir, const std::string& gitPath, const std::string& branch,
          std::string* error) {
  ProcessResult fetch = RunProcess(gitPath, {"fetch"}, regDir);
  if (fetch.ok) {
    writeOutput("Git Fetch: ", fetch.out);
  } else {
    log::Error("Failed to execute git fetch",
               {{"error", fetch.error}, {"gitPath", gitPath}, {"regDir", regDir}});
    noteFailure(error, "git fetch", fetch);
  }

  ProcessResult reset = RunProcess(gitPath, {"reset", "--hard", "origin/" + branch}, regDir);
  if (reset.ok) {
    writeOutput("Git Reset: ", reset.out);
  } else {
    log::Error(
        "Failed to execute git reset",
        {{"error", reset.error}, {"gitPath", gitPath}, {"regDir", regDir}, {"branch", branch}});
    noteFailure(error, "git reset", reset);
  }
}

// The committer time of `commit` in Unix seconds for the status and the answers'
// Last-Modified, -1 when git cannot say; a failure here is not logged, the load does not
// depend on it.
int64_t commitTime(const std::string& regDir, const std::string& gitPath,
                   const std::string& commit) {
  if (commit.empty()) return -1;
  ProcessResult run = RunProcess(gitPath, {"show", "-s", "--format=%ct", commit}, regDir);
  std::string_view text = trimSpace(run.out);
  if (!run.ok || text.empty()) return -1;
  int64_t t = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || t > (INT64_MAX - 9) / 10) return -1;
    t = t * 10 + (c - '0');
  }
  return t;
}

// reloadRegistry, with its timings and the commit's time recorded for the status.
void loadAndRecord(const std::string& dataPath, const std::string& commit,
                   const std::string& regDir, const std::string& gitPath) {
  // Asked before the load: the answers' Last-Modified is made from it.
  const int64_t time = commitTime(regDir, gitPath, commit);
  auto start = std::chrono::steady_clock::now();
  BeginLoad();
  reloadRegistry(dataPath, commit, time > 0 ? time : 0);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EndLoad(commit, time, took.count());
}

}  // namespace

std::string getCommitHash(const std::string& regDir, const std::string& gitPath) {
  return commitHash(regDir, gitPath, nullptr);
}

void refreshRegistry(const std::string& regDir, const std::string& gitPath,
                     const std::string& branch) {
  pull(regDir, gitPath, branch, nullptr);
}

void refreshTick(const RefreshSettings& settings) {
  log::Debug("Refresh Timer");
  std::string error;
  if (settings.autoPull) pull(settings.regDir, settings.gitPath, settings.branch, &error);
  std::string commit = commitHash(settings.regDir, settings.gitPath, &error);
  if (commit == previousCommit) {
    RecordRefresh(error, false);
    return;
  }
  log::Info("Registry has changed, refresh started",
            {{"current", commit}, {"previous", previousCommit}});
  loadAndRecord(settings.dataPath, commit, settings.regDir, settings.gitPath);
  previousCommit = std::move(commit);
  RecordRefresh(error, true);
}

void InitialiseRegistryData(const std::string& regDir, std::chrono::nanoseconds refresh,
                            const std::string& gitPath, bool autoPull, const std::string& branch) {
  std::string dataPath = regDir + "/data";
  struct stat st;
  if (stat(dataPath.c_str(), &st) != 0)
    log::Fatal(
        "Unable to find registry directory (set --RegDir to the registry's git working copy)",
        {{"error", std::strerror(errno)}, {"path", dataPath}});
  if (!S_ISDIR(st.st_mode))
    log::Fatal("Registry path is not a directory (set --RegDir to the registry's git working copy)",
               {{"path", dataPath}});
  if (stat(gitPath.c_str(), &st) != 0)
    log::Fatal("Unable to find git executable",
               {{"error", std::strerror(errno)}, {"path", gitPath}});
  if (refresh < kMinTime) {
    log::Error("Enforcing minimum update time of 10 minutes",
               {{"interval", FormatDuration(refresh)}});
    refresh = kMinTime;
  }

  previousCommit = getCommitHash(regDir, gitPath);
  loadAndRecord(dataPath, previousCommit, regDir, gitPath);

  // Runs until the process ends; a git command running at exit is left to finish by itself.
  try {
    std::thread(refreshTask, RefreshSettings{.refresh = refresh,
                                             .autoPull = autoPull,
                                             .regDir = regDir,
                                             .gitPath = gitPath,
                                             .branch = branch,
                                             .dataPath = dataPath})
        .detach();
  } catch (const std::system_error& e) {
    log::Fatal("Unable to start refresh task", {{"error", e.what()}});
  }
}

}  // namespace morvane
