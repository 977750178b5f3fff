// The registry query API below /api/registry.
#pragma once

#include "server/event_bus.hpp"

namespace morvane {

// "APIEndpoint" listener: adds the /registry routes to the /api sub-router.
void InitRegistryAPI(const EventParams& params);
// "RegistryUpdate" listener: prepares what the API reads of the new registry before it is
// published, so that the first requests on it do not wait for that.
void RegistryAPIUpdate(const EventParams& params);

}  // namespace morvane
