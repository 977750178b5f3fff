// The ROA set's part of /api/status and /api/metrics: entries by address family, filter rules,
// and the entries left out of the BIRD tables.
#pragma once

namespace morvane {

// Adds the "roa" status source.
void AddROAStatus();

}  // namespace morvane
