/*
 * Gives the status and metrics pages the current root zone's record counts by type, each callback
 * taking the zone pointer once so that its figures belong to one zone.
 */
#include "dns/dns_status.hpp"

#include <map>
#include <string>

#include "dns/dnsapi.hpp"
#include "server/status.hpp"

namespace morvane {

namespace {

std::map<std::string, uint64_t> recordsByType(const DNSZone& zone) {
  std::map<std::string, uint64_t> out;
  // A type met for the first time starts at zero: two NS records and one DS give DS 1, NS 2, in
  // name order.
  for (const auto& r : zone.Records) out[r.Type]++;
  return out;
}

void dnsStatus(json::Writer& j) {
  auto zone = CurrentDNSRootZone();
  j.BeginObject();
  j.Key("commit");
  // Before the first zone is published, the commit is null and both counts are left out.
  if (zone)
    j.String(zone->zone.Commit);
  else
    j.Null();
  if (zone) {
    j.Key("records");
    j.BeginObject();
    for (const auto& [type, n] : recordsByType(zone->zone)) {
      j.Key(type);
      j.Uint(n);
    }
    j.EndObject();
    j.Key("records_total");
    j.Uint(zone->zone.Records.size());
  }
  j.EndObject();
}

void dnsMetrics(MetricsText& m) {
  auto zone = CurrentDNSRootZone();
  if (!zone) return;
  m.Family("morvane_dns_root_zone_records", "gauge", "Records of the DNS root zone, by type.");
  for (const auto& [type, n] : recordsByType(zone->zone))
    m.Sample("morvane_dns_root_zone_records", {{"type", type}}, n);
}

}  // namespace

void AddDNSStatus() {
  AddStatusSource({.name = "dns", .status = dnsStatus, .metrics = dnsMetrics, .ready = {}});
}

}  // namespace morvane
