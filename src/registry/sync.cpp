// Git synchronisation: the start-up checks, the commit hash, pulling the working copy, and the
// refresh task that reloads the registry when the commit changes.
#include "registry/sync.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/duration.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "registry/current.hpp"
#include "registry/incremental.hpp"
#include "registry/loader.hpp"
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

// Ticks on the interval; a refresh asked for in between (SIGHUP) runs at once and leaves the
// schedule of the ticks as it was.
[[noreturn]] void refreshTask(RefreshSettings settings) {
  using Clock = RefreshTicker::Clock;
  RefreshTicker ticker(settings.refresh, Clock::now());
  Clock::time_point due = ticker.Next(Clock::now());
  for (;;) {
    if (RefreshDemand().WaitUntil(due)) {
      RefreshTick(settings);
      continue;
    }
    RefreshTick(settings);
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

// What git may leave in memory. The hash and the commit time are one short line each; fetch
// and reset print a line or two on standard output, and their messages go to standard error.
constexpr size_t kMaxLineOutput = 4096;
constexpr size_t kMaxPullOutput = 64 * 1024;
constexpr size_t kMaxGitError = 64 * 1024;

// The git of one refresh or start-up: its path, the working copy and the time limit per run.
struct Git {
  const std::string& regDir;
  const std::string& gitPath;
  std::chrono::nanoseconds timeout;

  // A running refresh shows `command` as its current one meanwhile, unless the run is `beside`
  // the refresh's own (on a thread of its own, while the refresh goes on). `env` is added to
  // git's environment.
  ProcessResult Run(std::string_view command, const std::vector<std::string>& args, size_t maxOut,
                    bool beside = false, const std::vector<std::string>& env = {}) const {
    if (!beside) NoteRefreshCommand(std::string(command));
    return RunProcess(gitPath, args, regDir,
                      {.maxOut = maxOut, .maxErr = kMaxGitError, .timeout = timeout, .env = env});
  }
};

// Runs `f` on a thread of its own and returns what waits for its result; when no thread can be
// had, `f` runs at once.
template <typename F>
auto beside(const F& f) -> std::function<decltype(f())()> {
  try {
    return [made = std::async(std::launch::async, f).share()] { return made.get(); };
  } catch (const std::system_error&) {
    return [done = f()] { return done; };
  }
}

// What a git run said on standard error, trimmed and bounded, for its failure's log entry
// (the field `stderr`, present only when git said something) and the status.
std::string_view gitSaid(const ProcessResult& run) {
  constexpr size_t kMaxSaid = 1000;
  return trimSpace(run.err).substr(0, kMaxSaid);
}

// The failure entry of a git run: the specified fields, and git's own message beside them.
void logGitFailure(std::string_view msg, const ProcessResult& run, const Git& git,
                   const std::string* branch = nullptr) {
  std::vector<log::Field> fields = {
      {"error", run.error}, {"gitPath", git.gitPath}, {"regDir", git.regDir}};
  if (branch) fields.emplace_back("branch", *branch);
  if (std::string_view said = gitSaid(run); !said.empty()) fields.emplace_back("stderr", said);
  log::WriteFields(log::Level::Error, msg, fields);
}

// The first failure of a refresh is what its status shows: the command, how it ended and what
// git said on standard error.
void noteFailure(std::string* error, std::string_view command, const ProcessResult& run) {
  if (!error || !error->empty()) return;
  *error = std::string(command) + ": " + run.error;
  std::string_view said = gitSaid(run);
  if (!said.empty()) *error += ": " + std::string(said);
}

// 40 hexadecimal digits, or 64 in a repository of SHA-256 object names.
bool isCommitHash(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string commitHash(const Git& git, std::string* error) {
  ProcessResult run = git.Run("git log", {"log", "-1", "--format=%H"}, kMaxLineOutput);
  std::string_view text = trimSpace(run.out);
  const bool valid = run.outDropped == 0 && isCommitHash(text);
  // Anything else, a command that printed something else or nothing, failed to name it.
  if (run.ok && !valid) {
    run.ok = false;
    run.error = "output is not a commit hash (" + std::to_string(run.out.size() + run.outDropped) +
                " bytes)";
  }
  if (!run.ok) {
    logGitFailure("Failed to execute git log", run, git);
    noteFailure(error, "git log", run);
  }
  return valid ? std::string(text) : std::string();
}

// Exactly the bytes git printed, with no line feed of our own; an output beyond its bound is
// cut there, and the entry says how much was left out.
void writeOutput(std::string_view label, std::string_view command, const ProcessResult& run) {
  std::fwrite(label.data(), 1, label.size(), stdout);
  std::fwrite(run.out.data(), 1, run.out.size(), stdout);
  std::fflush(stdout);
  if (run.outDropped > 0)
    log::Warn("Git output beyond the limit left out",
              {{"command", command}, {"kept", run.out.size()}, {"leftOut", run.outDropped}});
}

void pull(const Git& git, const std::string& branch, std::string* error) {
  ProcessResult fetch = git.Run("git fetch", {"fetch"}, kMaxPullOutput);
  if (fetch.ok) {
    writeOutput("Git Fetch: ", "git fetch", fetch);
  } else {
    logGitFailure("Failed to execute git fetch", fetch, git);
    noteFailure(error, "git fetch", fetch);
  }

  ProcessResult reset =
      git.Run("git reset", {"reset", "--hard", "origin/" + branch}, kMaxPullOutput);
  if (reset.ok) {
    writeOutput("Git Reset: ", "git reset", reset);
  } else {
    logGitFailure("Failed to execute git reset", reset, git, &branch);
    noteFailure(error, "git reset", reset);
  }
}

// The committer time of `commit` in Unix seconds for the status and the answers'
// Last-Modified, -1 when git cannot say; a failure here is not logged, the load does not
// depend on it. Asked of git log: git show takes most of a second on the root commit of a
// million files, though it prints no difference.
int64_t commitTime(const Git& git, const std::string& commit) {
  if (commit.empty()) return -1;
  ProcessResult run =
      git.Run("git log", {"log", "--format=%ct", "-1", commit, "--"}, kMaxLineOutput, true);
  std::string_view text = trimSpace(run.out);
  if (!run.ok || text.empty()) return -1;
  int64_t t = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || t > (INT64_MAX - 9) / 10) return -1;
    t = t * 10 + (c - '0');
  }
  return t;
}

// What the change list of a commit may take: a few hundred bytes per file of the most that
// may change (the change list is not used beyond that).
constexpr size_t kMaxDiffOutput = 64 * 1024 * 1024;

// Whether git ran, and when not, the fall-back's entry.
bool gitRan(const ProcessResult& run, std::string_view reason) {
  if (!run.ok) LogIncrementalFallback(reason, run.error);
  return run.ok;
}

// Whether the tracked files of the data directory hold what the commit `to` holds (files
// git does not track are found by the incremental load's listings). Looking costs a stat of
// every file (0.9 s at a million), so it runs while the registry is built from the list,
// which waits for it only before it is used. git diff, not diff-index: a file whose stat
// alone changed (touched, copied) is compared by its content, not taken for a change.
// With `untracked`, files git does not track count too (a full load reads them), found by git
// ls-files: the incremental load finds them by its listings instead, which only see files
// that come or go, not a change to one that was already there.
WorkingCopyCheck checkWorkingCopy(const Git& git, const std::string& to, bool untracked = false) {
  auto check = [git, to, untracked] {
    using Outcome = std::pair<std::string, std::string>;
    ProcessResult run = git.Run("git diff", {"diff", "--quiet", "--no-ext-diff", to, "--", "data"},
                                kMaxLineOutput, true);
    if (!run.ok && run.error == "exit status 1" && !run.timedOut)
      return Outcome(kUncommittedChanges, "");
    if (!run.ok) return Outcome("git diff failed", run.error);
    if (!untracked) return Outcome();
    // Ignored files included: the loader reads those as well.
    ProcessResult others =
        git.Run("git ls-files", {"ls-files", "-z", "--others", "--", "data"}, kMaxLineOutput, true);
    if (!others.ok) return Outcome("git ls-files failed", others.error);
    if (others.outDropped > 0) return Outcome(kUncommittedChanges, "");
    std::string_view listed = others.out;
    while (!listed.empty()) {
      size_t end = listed.find('\0');
      std::string_view file = listed.substr(0, end);
      listed.remove_prefix(end == std::string_view::npos ? listed.size() : end + 1);
      // Names that begin with a dot are never read.
      if (!file.empty() && !file.substr(file.rfind('/') + 1).starts_with('.'))
        return Outcome(kUncommittedChanges, "");
    }
    return Outcome();
  };
  return beside(check);
}

// git diff-tree reads the whole index, though its raw list of two commits' trees uses nothing
// of it (git reads it for attributes, which a raw list does not consult): 90 MB and their
// checksum at a million files, two thirds of the command's time. An empty name is no file's
// (open fails with ENOENT), and git takes a missing index for an empty one.
const std::vector<std::string>& withoutIndex() {
  static const std::vector<std::string> env = {"GIT_INDEX_FILE="};
  return env;
}

// The object files that changed from the commit of the current registry, `from`, to `to`, as
// the incremental reload takes them; none when a full load is due, which is logged.
std::optional<ChangedFiles> changesSince(const Git& git, const std::string& from,
                                         const std::string& to) {
  std::shared_ptr<const Registry> previous = CurrentRegistry();
  if (to.empty()) {
    LogIncrementalFallback("the working copy is not a git repository");
    return std::nullopt;
  }
  if (from.empty() || !previous || previous->Commit != from) {
    LogIncrementalFallback("no loaded commit");
    return std::nullopt;
  }
  if (!previous->ReadAsCommitted) {
    LogIncrementalFallback("the loaded registry was read from uncommitted changes");
    return std::nullopt;
  }
  // The change list is asked beside the ancestry, and used only for a descendant.
  std::function<ProcessResult()> changed = beside([git, from, to] {
    return git.Run("git diff-tree",
                   {"diff-tree", "-r", "-z", "--raw", "--no-renames", "--relative", from, to, "--"},
                   kMaxDiffOutput, true, withoutIndex());
  });
  ProcessResult ancestry =
      git.Run("git merge-base", {"merge-base", "--is-ancestor", from, to}, kMaxLineOutput);
  if (!ancestry.ok && ancestry.error == "exit status 1" && !ancestry.timedOut) {
    LogIncrementalFallback("the commit does not descend from the loaded one");
    return std::nullopt;
  }
  if (!gitRan(ancestry, "git merge-base failed")) return std::nullopt;
  WorkingCopyCheck clean = checkWorkingCopy(git, to);
  NoteRefreshCommand("git diff-tree");
  ProcessResult diff = changed();
  if (!gitRan(diff, "git diff-tree failed")) return std::nullopt;
  if (diff.outDropped > 0) {
    LogIncrementalFallback("too many files changed");
    return std::nullopt;
  }
  ChangeReading read = ReadChangedFiles(diff.out, *previous);
  if (!read.usable) {
    LogIncrementalFallback(read.reason);
    return std::nullopt;
  }
  read.changes.workingCopy = std::move(clean);
  return std::move(read.changes);
}

// reloadRegistry, with its timings and the commit's time recorded for the status. `time` is the
// commit's (commitTime), asked before the load: the answers' Last-Modified is made from it.
// With `incremental`, a full load is checked against the commit beside it, for the reload
// after it to start from.
void loadAndRecord(const std::string& dataPath, const std::string& commit, const Git& git,
                   int64_t time, bool incremental, const ChangedFiles* changes = nullptr) {
  NoteRefreshCommand("load");
  BeginLoad();
  std::function<WorkingCopyCheck()> startCheck;
  if (incremental && !commit.empty())
    startCheck = [&git, &commit] { return checkWorkingCopy(git, commit, true); };
  // The record of the load is published with its data sets, and logged once they are.
  reloadRegistry(dataPath, commit, time, git.regDir, changes, startCheck);
  EndLoad();
}

// The one entry that ends every refresh: what came of it, and how long it took.
void logRefreshEnd(const std::string& error, const std::string* loaded,
                   std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::string tookText =
      FormatDuration(std::chrono::milliseconds(static_cast<int64_t>(took.count() * 1e3 + 0.5)));
  std::string outcome = !error.empty() ? "failed" : loaded ? "loaded " + *loaded : "unchanged";
  if (error.empty())
    log::Info("Registry refresh finished", {{"outcome", outcome}, {"took", tookText}});
  else
    log::Info("Registry refresh finished",
              {{"outcome", outcome}, {"error", error}, {"took", tookText}});
}

}  // namespace

std::string getCommitHash(const std::string& regDir, const std::string& gitPath,
                          std::chrono::nanoseconds timeout) {
  return commitHash({regDir, gitPath, timeout}, nullptr);
}

void refreshRegistry(const std::string& regDir, const std::string& gitPath,
                     const std::string& branch, std::chrono::nanoseconds timeout) {
  pull({regDir, gitPath, timeout}, branch, nullptr);
}

void RefreshTick(const RefreshSettings& settings) {
  log::Debug("Refresh Timer");
  const auto start = std::chrono::steady_clock::now();
  BeginRefresh();
  const Git git{settings.regDir, settings.gitPath, settings.gitTimeout};
  std::string error;
  if (settings.autoPull) pull(git, settings.branch, &error);
  std::string commit = commitHash(git, &error);
  if (commit == previousCommit) {
    RecordRefresh(error, false);
    logRefreshEnd(error, nullptr, start);
    return;
  }
  log::Info("Registry has changed, refresh started",
            {{"current", commit}, {"previous", previousCommit}});
  // Asked beside the change list.
  std::function<int64_t()> time = beside([git, commit] { return commitTime(git, commit); });
  std::optional<ChangedFiles> changes;
  if (settings.incremental) changes = changesSince(git, previousCommit, commit);
  loadAndRecord(settings.dataPath, commit, git, time(), settings.incremental,
                changes ? &*changes : nullptr);
  previousCommit = std::move(commit);
  RecordRefresh(error, true);
  logRefreshEnd(error, &previousCommit, start);
}

void InitialiseRegistryData(const std::string& regDir, std::chrono::nanoseconds refresh,
                            const std::string& gitPath, bool autoPull, const std::string& branch,
                            std::chrono::nanoseconds gitTimeout, bool incrementalReload) {
  // The first load keeps what the incremental reloads after it start from.
  KeepFileDigests(incrementalReload);
  std::string dataPath = regDir + "/data";
  struct stat st;
  if (stat(dataPath.c_str(), &st) != 0)
    log::Fatal(
        "Unable to find registry directory (set --RegDir to the registry's git working copy)",
        {{"error", std::strerror(errno)}, {"path", dataPath}});
  // A data directory that leads out of the working copy is taken for a missing one, as every
  // later load takes it: the server would otherwise publish a directory of the host.
  std::string resolved;
  if (!InsideRoot(dataPath, RealPath(regDir), resolved))
    log::Fatal(
        "Unable to find registry directory (set --RegDir to the registry's git working copy)",
        {{"error", "link leads outside the registry directory"}, {"path", dataPath}});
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

  previousCommit = getCommitHash(regDir, gitPath, gitTimeout);
  const Git git{regDir, gitPath, gitTimeout};
  loadAndRecord(dataPath, previousCommit, git, commitTime(git, previousCommit), incrementalReload);

  // Runs until the process ends; a git command running at exit is left to finish by itself.
  try {
    std::thread(refreshTask, RefreshSettings{.refresh = refresh,
                                             .autoPull = autoPull,
                                             .regDir = regDir,
                                             .gitPath = gitPath,
                                             .branch = branch,
                                             .dataPath = dataPath,
                                             .gitTimeout = gitTimeout,
                                             .incremental = incrementalReload})
        .detach();
  } catch (const std::system_error& e) {
    log::Fatal("Unable to start refresh task", {{"error", e.what()}});
  }
}

}  // namespace morvane
