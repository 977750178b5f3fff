// The DNS root zone: its builder on every registry load and the /api/dns endpoint.
#pragma once

#include "server/event_bus.hpp"

namespace morvane {

// "APIEndpoint" listener: adds /dns/root-zone to the /api sub-router.
void InitDNSAPI(const EventParams& params);
// "RegistryUpdate" listener: builds and publishes the root zone of the new registry.
void DNSUpdate(const EventParams& params);

}  // namespace morvane
