// The current registry: a load, its announcement to the listeners that derive their data
// sets from it, and its publication (platform/published.hpp).
#pragma once

#include <memory>
#include <string>

#include "registry/incremental.hpp"
#include "registry/registry.hpp"

namespace morvane {

// The current registry; empty until the first load has completed.
std::shared_ptr<const Registry> CurrentRegistry();
// Makes `r` the current registry; the one it replaces is released off the request path.
void PublishRegistry(std::shared_ptr<const Registry> r);

// Loads a new registry from the data directory `path`, fires "RegistryUpdate" with it and
// `path` (the listeners hand the load what they derive from it: server/pending_load.hpp), waits
// until all of it is built, then publishes it all back to back, the load's record (when a load
// was begun: server/load_status.hpp) and the registry last, and hands the memory the load and
// the released sets left free back to the system. `commitTime` is the commit's committer date
// (Unix seconds, 0 or -1 when unknown); `root` is the registry directory, outside of which
// nothing is read (LoadRegistry). With `changes`, the files changed since the commit of the
// current registry, the registry is built from the current one (registry/incremental.hpp)
// when it can be, and otherwise loaded in full, which is logged. A full load asks
// `startCheck`, when given, whether the working copy holds the commit (started beside the load,
// waited for at its end), and records the answer in Registry::ReadAsCommitted.
void reloadRegistry(const std::string& path, const std::string& commit, int64_t commitTime = 0,
                    const std::string& root = "", const ChangedFiles* changes = nullptr,
                    const std::function<WorkingCopyCheck()>& startCheck = {});

}  // namespace morvane
