// The RTR cache in /api/status and /api/metrics: session id, serial, triples served and
// connected routers.
#pragma once

namespace morvane {

// Adds the "rtr" status source. Sources are added before the HTTP server listens, which is
// before the RTR options are read, so it is not called yet: while no listener runs it writes
// {"clients":0,...} with a null serial and no metrics beyond the two gauges.
void AddRTRStatus();

}  // namespace morvane
