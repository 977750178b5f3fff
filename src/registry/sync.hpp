// Git synchronisation: the start-up checks, the commit hash, pulling the working copy, and the
// refresh task that reloads the registry when the commit changes.
#pragma once

#include <chrono>
#include <string>

namespace morvane {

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

}  // namespace morvane
