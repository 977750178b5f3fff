// The DNS listener in /api/status and /api/metrics: the zone's serial and size, the answers
// given, the transfers served and refused, the NOTIFYs sent and acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dnsserver/handler.hpp"

namespace morvane::dnsserver {

struct DNSListenerInfo {
  bool HasZone = false;
  uint32_t Serial = 0;
  std::string Commit;
  size_t Records = 0, Delegations = 0;
  std::vector<uint32_t> IncrementalFrom;
  int Port = 0;
  size_t Connections = 0;
  const Counters* Counts = nullptr;  // none while no listener runs
  uint64_t NotifySent = 0, NotifyAcknowledged = 0, NotifyFailed = 0;
};

// Adds the "dns_listener" status source, which asks `status` at every request.
void AddDNSListenerStatus(DNSListenerInfo (*status)());

}  // namespace morvane::dnsserver
