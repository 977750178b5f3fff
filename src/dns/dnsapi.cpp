// Publication of the root zone and the /api/dns endpoint.
#include "dns/dnsapi.hpp"

#include <any>
#include <atomic>
#include <cstdint>

#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "platform/published.hpp"
#include "registry/registry.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {
// Replaced whole by each build; readers take one snapshot per request.
Published<RootZone> DNSRootZone;
// Counts publications, so that request threads reload the zone only after one.
std::atomic<uint64_t> zoneVersion{0};

// Every request thread taking the shared reference would meet on its counters; a per-thread
// copy is refreshed only when the version moved.
const std::shared_ptr<const RootZone>& requestZone() {
  thread_local std::shared_ptr<const RootZone> cached;
  thread_local uint64_t seen = ~uint64_t{0};
  const uint64_t v = zoneVersion.load(std::memory_order_acquire);
  if (v != seen) {
    cached = DNSRootZone.load();
    seen = v;
  }
  return cached;
}

// Exactly one value, and exactly "bind"; anything else is answered as JSON.
bool isBind(const std::vector<std::string>& format) {
  return format.size() == 1 && format[0] == "bind";
}
}  // namespace

std::shared_ptr<const RootZone> CurrentDNSRootZone() {
  return DNSRootZone.load();
}

void PublishDNSRootZone(std::shared_ptr<const RootZone> zone) {
  DNSRootZone.store(std::move(zone));
  zoneVersion.fetch_add(1, std::memory_order_release);
}

void DNSUpdate(const EventParams& params) {
  const auto* registry =
      params.empty() ? nullptr : std::any_cast<std::shared_ptr<const Registry>>(&params[0]);
  if (!registry || !*registry) {
    log::Error("DNS: update without a registry");
    return;
  }
  PublishDNSRootZone(BuildRootZone(**registry));
}

void dnsRZoneHandler(http::ResponseWriter& w, http::Request& r) {
  const std::shared_ptr<const RootZone>& zone = requestZone();
  if (!r.rawQuery.empty() && isBind(r.QueryValues("format"))) {
    WriteBindAnswer(w, zone ? zone->bind : nullptr);
    return;
  }
  ResponseJSON(w, zone ? zone->json : nullptr);
}

void InitDNSAPI(const EventParams& params) {
  auto* const* router = params.empty() ? nullptr : std::any_cast<http::Router*>(&params[0]);
  if (!router || !*router) {
    log::Error("DNS: API endpoint event without a router");
    return;
  }
  http::Router& s = (*router)->PathPrefix("/dns").Methods({"GET"}).Subrouter();
  s.HandleFunc("/root-zone", dnsRZoneHandler);
  log::Info("DNS API installed");
}

}  // namespace morvane
