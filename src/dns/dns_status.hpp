// The DNS root zone's part of /api/status and /api/metrics: its records by type.
#pragma once

namespace morvane {

// Adds the "dns" status source.
void AddDNSStatus();

}  // namespace morvane
