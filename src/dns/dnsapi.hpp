// The DNS root zone: its builder on every registry load (delegations of the authoritative
// zones and of every further top-level domain in the registry) and the /api/dns endpoint.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dns/zone.hpp"
#include "platform/http/http.hpp"
#include "server/event_bus.hpp"

namespace morvane {

struct Registry;

// The network's own top-level domain: a single label without a dot.
inline constexpr std::string_view NetworkTLD = "kyvo";

// Zone name → registry path of the object that describes the zone. Filled on first use and
// read-only afterwards.
using AuthZoneTable = std::map<std::string, std::string, std::less<>>;
const AuthZoneTable& DNSRootAuthZones();

// A built zone with both answers rendered once, so requests only write prepared bytes.
struct RootZone {
  DNSZone zone;
  std::shared_ptr<const std::string> json;
  std::shared_ptr<const std::string> bind;
};

// Builds the root zone of `registry`: the authoritative zones first, then the forward zones.
std::shared_ptr<const RootZone> BuildRootZone(const Registry& registry);

// The zone last published (platform/published.hpp); empty before the first build.
std::shared_ptr<const RootZone> CurrentDNSRootZone();
// Makes `zone` current; the one it replaces is released off the request path.
void PublishDNSRootZone(std::shared_ptr<const RootZone> zone);

// "APIEndpoint" listener: adds GET /dns/root-zone to the /api sub-router.
void InitDNSAPI(const EventParams& params);
// "RegistryUpdate" listener: builds and publishes the root zone of the new registry.
void DNSUpdate(const EventParams& params);

// GET /api/dns/root-zone: BIND text for exactly one "format" value "bind", JSON otherwise.
void dnsRZoneHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
