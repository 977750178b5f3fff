// Route-origin authorisations: compilation on every registry load and the /api/roa endpoints.
#pragma once

#include "server/event_bus.hpp"

namespace morvane {

// "APIEndpoint" listener: adds the /roa routes to the /api sub-router.
void InitROAAPI(const EventParams& params);
// "RegistryUpdate" listener: compiles and publishes the ROA set of the new registry.
void ROAUpdate(const EventParams& params);

}  // namespace morvane
