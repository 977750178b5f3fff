// The RTR cache in /api/status and /api/metrics: session id, serial, triples served and
// connected routers, as the cache (rtr.hpp) reports them through the function it hands over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

struct RTRStatusInfo {
  bool Enabled = false;  // a listener runs
  bool HasData = false;  // a ROA set has been taken; Serial is meaningful
  uint16_t SessionID = 0;
  uint32_t Serial = 0;
  size_t IPv4 = 0, IPv6 = 0;  // triples served
  size_t Clients = 0;         // connected routers
  int Port = 0;
};

// Adds the "rtr" status source, which asks `status` at every request. The cache adds it when
// its listener starts; while no listener runs `status` gives {"clients":0,...} with a null
// serial and no metrics beyond the two gauges.
void AddRTRStatus(RTRStatusInfo (*status)());

}  // namespace morvane
