// Loading the registry from its working copy and keeping it current with git.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.hpp"
#include "registry/current.hpp"
#include "registry/registry.hpp"

namespace morvane {

// Builds a complete registry from the data directory `path` without announcing or publishing
// it. Tests and benchmarks use it directly.
std::shared_ptr<Registry> LoadRegistry(const std::string& path, const std::string& commit);


// Reads one object file: its attributes in file order, texts stored in `arena`. A file that
// cannot be opened is logged and gives no attributes.
std::vector<RegAttribute> loadAttributes(const std::string& path, Arena& arena);
// The attributes of the object file bytes `bytes`; `path` names the file in log entries.
std::vector<RegAttribute> parseAttributes(std::string_view bytes, std::string_view path,
                                          Arena& arena);

// Calls f(0) ... f(count - 1), spread over up to eight threads; returns when all have
// returned. A load uses it for work on different types.
void RunSideBySide(size_t count, const std::function<void(size_t)>& f);


// Start-up checks, the first load and the refresh task. Ends the process on a failed check.
void InitialiseRegistryData(const std::string& regDir, std::chrono::nanoseconds refresh,
                            const std::string& gitPath, bool autoPull, const std::string& branch);

// The commit hash of the working copy at `regDir` ("git log -1 --format=%H", trimmed); when
// git fails, an error entry and whatever it printed, normally nothing.
std::string getCommitHash(const std::string& regDir, const std::string& gitPath);
// "git fetch", then "git reset --hard origin/<branch>" whether the fetch worked or not; their
// outputs go to standard output.
void refreshRegistry(const std::string& regDir, const std::string& gitPath,
                     const std::string& branch);

// What the refresh task works with, fixed when it starts.
struct RefreshSettings {
  std::chrono::nanoseconds refresh;
  bool autoPull = false;
  std::string regDir;
  std::string gitPath;
  std::string branch;
  std::string dataPath;  // regDir followed by "/data"
};
// One tick of the refresh task: pull when auto-pull is on, read the commit hash, and reload
// when it differs from the hash of the most recent load. Tests run it directly.
void refreshTick(const RefreshSettings& settings);
// The hash of the most recent load; set by the loading task only.
const std::string& PreviousCommit();
void SetPreviousCommit(std::string commit);

// A periodic timer whose first tick comes one period after it starts. A tick that falls due
// while the previous one is still being handled waits; any further ones meanwhile are dropped.
class RefreshTicker {
 public:
  using Clock = std::chrono::steady_clock;
  RefreshTicker(std::chrono::nanoseconds period, Clock::time_point start);
  // Called when the receiver is ready at `now`: the time at which its next tick is due (at
  // or before `now` when one has been waiting).
  Clock::time_point Next(Clock::time_point now);
  // Sleeps until the next tick.
  void Wait();

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

}  // namespace morvane
