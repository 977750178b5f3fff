// morvane: serves the KYVO registry, its ROA set and its DNS root zone over HTTP.
#include "dns/dns_status.hpp"
#include "dns/dnsapi.hpp"
#include "dnsserver/dnsserver.hpp"
#include "history/events.hpp"
#include "history/history_api.hpp"
#include "lookup/engine.hpp"
#include "lookup/lookup_status.hpp"
#include "lookup/lookupapi.hpp"
#include "query/regapi.hpp"
#include "rdap/index.hpp"
#include "rdap/rdapapi.hpp"
#include "registry/registry_status.hpp"
#include "registry/sync.hpp"
#include "roa/roa_status.hpp"
#include "roa/roaapi.hpp"
#include "rtr/rtr.hpp"
#include "server/event_bus.hpp"
#include "server/load_status.hpp"
#include "server/morvane.hpp"
#include "server/status.hpp"
#include "whois/whoisapi.hpp"

int main(int argc, char** argv) {
  using namespace morvane;
  // Listener order is fixed: the root zone is rebuilt before the ROA set, and the /api routes
  // come as DNS, registry, ROA.
  SimpleEventBus& bus = EventBus();
  bus.Listen("APIEndpoint", InitDNSAPI);
  bus.Listen("RegistryUpdate", TimedListener("root_zone", DNSUpdate));
  bus.Listen("APIEndpoint", InitRegistryAPI);
  bus.Listen("APIEndpoint", InitROAAPI);
  bus.Listen("RegistryUpdate", TimedListener("roa", ROAUpdate));
  // Takes the ROA set that ROAUpdate has just published.
  bus.Listen("RegistryUpdate", RTRUpdate);
  bus.Listen("ServerStart", StartRTR);
  bus.Listen("ServerShutdown", StopRTR);
  // Takes the root zone that DNSUpdate has just published.
  bus.Listen("RegistryUpdate", DNSServerUpdate);
  bus.Listen("ServerStart", StartDNSServer);
  bus.Listen("ServerShutdown", StopDNSServer);
  // /api/status and /api/metrics, with what each module contributes.
  bus.Listen("APIEndpoint", InitStatusAPI);
  AddRegistryStatus();
  AddROAStatus();
  AddDNSStatus();
  // The look-up engine takes the ROA set that the ROA listener built for the same registry.
  bus.Listen("RegistryUpdate", TimedListener("lookup", LookupUpdate));
  AddLookupStatus();
  bus.Listen("APIEndpoint", InitLookupAPI);
  // RDAP answers from the engine the look-up listener has just built.
  bus.Listen("RegistryUpdate", TimedListener("rdap", RdapUpdate));
  bus.Listen("RootEndpoint", InitRDAP);
  bus.Listen("APIEndpoint", InitWhoisAPI);
  bus.Listen("ServerStart", StartWhois);
  bus.Listen("ServerShutdown", StopWhois);
  // The history index follows the loaded commit on a thread of its own, started once the
  // server runs.
  bus.Listen("RegistryUpdate", HistoryUpdate);
  bus.Listen("ServerStart", StartHistory);
  bus.Listen("APIEndpoint", InitHistoryAPI);
  AddHistoryStatus();
  // The stream of new commits takes the ROA set of the same load and the history index.
  bus.Listen("RegistryUpdate", EventsUpdate);
  bus.Listen("APIEndpoint", InitEventsAPI);
  AddEventsStatus();
  // Last: a load publishes its sets in this order, once all are built, so the query view, which
  // serves the registry, is published with the registry itself, after every set derived from it.
  bus.Listen("RegistryUpdate", TimedListener("query_view", RegistryAPIUpdate));
  return Main(argc, argv, InitialiseRegistryData);
}
