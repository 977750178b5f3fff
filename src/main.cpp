// morvane: serves the KYVO registry, its ROA set and its DNS root zone over HTTP.
#include "dns/dnsapi.hpp"
#include "query/regapi.hpp"
#include "registry/sync.hpp"
#include "roa/roaapi.hpp"
#include "server/event_bus.hpp"
#include "server/morvane.hpp"

int main(int argc, char** argv) {
  using namespace morvane;
  // Listener order is fixed: the root zone is rebuilt before the ROA set, and the /api routes
  // come as DNS, registry, ROA.
  SimpleEventBus& bus = EventBus();
  bus.Listen("APIEndpoint", InitDNSAPI);
  bus.Listen("RegistryUpdate", DNSUpdate);
  bus.Listen("APIEndpoint", InitRegistryAPI);
  bus.Listen("APIEndpoint", InitROAAPI);
  bus.Listen("RegistryUpdate", ROAUpdate);
  // Last, so that the derived data sets are rebuilt first as before.
  bus.Listen("RegistryUpdate", RegistryAPIUpdate);
  return Main(argc, argv, InitialiseRegistryData);
}
