// The published DNS root zone, rebuilt on every registry load, and the /api/dns endpoint.
#pragma once

#include <memory>

#include "dns/builder.hpp"
#include "platform/http/http.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// The zone last published (platform/published.hpp); empty before the first build.
std::shared_ptr<const RootZone> CurrentDNSRootZone();
// The zone of the registry being loaded, for the sets derived from it (the DNS listener's): the
// one DNSUpdate builds for it (waited for); the current one outside a load.
std::shared_ptr<const RootZone> LoadDNSRootZone();
// Makes `zone` current; the one it replaces is released off the request path.
void PublishDNSRootZone(std::shared_ptr<const RootZone> zone);

// "APIEndpoint" listener: adds GET /dns/root-zone to the /api sub-router.
void InitDNSAPI(const EventParams& params);
// "RegistryUpdate" listener: builds and publishes the root zone of the new registry.
void DNSUpdate(const EventParams& params);

// GET /api/dns/root-zone: BIND text for exactly one "format" value "bind", JSON otherwise.
void dnsRZoneHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
