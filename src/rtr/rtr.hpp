// RPKI-to-Router cache: routers connect to the RTR listener and receive the router-accepted
// triples of the ROA set, with a new serial, a delta and a Serial Notify after every
// compilation that changes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtr/pdu.hpp"
#include "rtr/rtr_status.hpp"
#include "server/event_bus.hpp"

namespace morvane {

struct RTRSettings {
  std::string Address;  // empty: no listener
  rtr::Intervals Intervals;
};

// "ServerStart" listener (parameter 1: const cli::Parser*): reads RTRAddress, RTRRefresh,
// RTRRetry and RTRExpire and, when an address is given, starts the cache. A bad option or an
// address that cannot be bound ends the process through a fatal entry.
void StartRTR(const EventParams& params);
// "RegistryUpdate" listener, after ROAUpdate: takes the ROA set just published.
void RTRUpdate(const EventParams& params);
// "ServerShutdown" listener: closes the listener and every session.
void StopRTR(const EventParams& params);

// Builds the first state from the current ROA set and starts listening; the failure as text.
std::string StartRTRCache(const RTRSettings& settings);
// Rebuilds the state from the current ROA set; a new serial notifies every router.
void RefreshRTR();
void StopRTRCache();

// For the status and metrics endpoints; takes no lock.
RTRStatusInfo RTRStatus();

}  // namespace morvane
