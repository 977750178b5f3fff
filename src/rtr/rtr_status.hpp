// The RTR cache in /api/status and /api/metrics: session id, serial, triples served and
// connected routers. Present only while the RTR listener runs.
#pragma once

namespace morvane {

// Adds the "rtr" status source; StartRTR calls it once the listener runs.
void AddRTRStatus();

}  // namespace morvane
