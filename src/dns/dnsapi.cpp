// Publication of the root zone and the /api/dns endpoint.
#include "dns/dnsapi.hpp"

#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "platform/published.hpp"
#include "registry/registry.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

Published<RootZone>& rootZone() {
  static Published<RootZone> zone;
  return zone;
}

// Exactly one value, and exactly "bind"; anything else is answered as JSON.
bool isBind(const std::vector<std::string>& format) {
  return format.size() == 1 && format[0] == "bind";
}
}  // namespace

std::shared_ptr<const RootZone> CurrentDNSRootZone() {
  return rootZone().load();
}

void PublishDNSRootZone(std::shared_ptr<const RootZone> zone) {
  rootZone().publish(std::move(zone));
}

void DNSUpdate(const EventParams& params) {
  auto args = EventArgs<std::shared_ptr<const Registry>>("RegistryUpdate", "DNS", params);
  if (!args) return;
  auto [registry] = *args;
  PublishDNSRootZone(BuildRootZone(*registry));
}

void dnsRZoneHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const RootZone> zone = CurrentDNSRootZone();
  if (!r.rawQuery.empty() && isBind(r.QueryValues("format"))) {
    WriteBindAnswer(w, zone ? zone->bind : nullptr);
    return;
  }
  ResponseJSON(w, zone ? zone->json : nullptr);
}

void InitDNSAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "DNS API", params);
  if (!args) return;
  auto [router] = *args;
  http::Router& s = router->PathPrefix("/dns").Methods({"GET"}).Subrouter();
  s.HandleFunc("/root-zone", dnsRZoneHandler);
  log::Info("DNS API installed");
}

}  // namespace morvane
