// Git synchronisation: the start-up checks, the commit hash, pulling the working copy, and the
// refresh task that reloads the registry when the commit changes.
#pragma once

#include <chrono>
#include <string>

namespace morvane {

// Start-up checks, the first load and the refresh task. Ends the process on a failed check.
// Every git run is ended once it outlives `gitTimeout` (zero: no limit) and counts as failed.
// With `incrementalReload` a reload reads only the files git says changed since the loaded
// commit, where it can (registry/incremental.hpp).
void InitialiseRegistryData(const std::string& regDir, std::chrono::nanoseconds refresh,
                            const std::string& gitPath, bool autoPull, const std::string& branch,
                            std::chrono::nanoseconds gitTimeout = {},
                            bool incrementalReload = false);

// The commit hash of the working copy at `regDir` ("git log -1 --format=%H", trimmed): 40 or
// 64 hexadecimal digits. When git fails or prints anything else, an error entry and an empty
// hash (or the hash that a failing git still printed).
std::string getCommitHash(const std::string& regDir, const std::string& gitPath,
                          std::chrono::nanoseconds timeout = {});
// "git fetch", then "git reset --hard origin/<branch>" whether the fetch worked or not; their
// outputs go to standard output, up to 64 KiB each.
void refreshRegistry(const std::string& regDir, const std::string& gitPath,
                     const std::string& branch, std::chrono::nanoseconds timeout = {});

// What the refresh task works with, fixed when it starts.
struct RefreshSettings {
  std::chrono::nanoseconds refresh;
  bool autoPull = false;
  std::string regDir;
  std::string gitPath;
  std::string branch;
  std::string dataPath;                    // regDir followed by "/data"
  std::chrono::nanoseconds gitTimeout{0};  // per git run; zero: no limit
  bool incremental = false;                // reloads from the change list where they can
};
// One tick of the refresh task: pull when auto-pull is on, read the commit hash, and reload
// when it differs from the hash of the most recent load. Tests run it directly.
void RefreshTick(const RefreshSettings& settings);
// The hash of the most recent load; set by the loading task only.
const std::string& PreviousCommit();
void SetPreviousCommit(std::string commit);

}  // namespace morvane
