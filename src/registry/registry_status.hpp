// The registry's part of /api/status and /api/metrics: the loaded commit, the load's timings,
// objects by type, and the refresh task's last attempt.
#pragma once

namespace morvane {

// Adds the "registry" and "refresh" status sources; the registry source is ready once the
// first registry is published.
void AddRegistryStatus();

}  // namespace morvane
