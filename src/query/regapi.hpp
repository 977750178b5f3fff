// The registry query API below /api/registry.
#pragma once

#include "server/event_bus.hpp"

namespace morvane {

// "APIEndpoint" listener: adds the /registry routes to the /api sub-router.
void InitRegistryAPI(const EventParams& params);
// "RegistryUpdate" listener: makes and publishes the query view of the new registry, so that
// no request has to make it.
void RegistryAPIUpdate(const EventParams& params);

}  // namespace morvane
