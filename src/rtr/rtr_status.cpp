/*
 * Reports the RTR cache as a status object and as metrics. AddRTRStatus stores the function that
 * supplies the figures and registers both writers, which call it anew for each report.
 */
#include "rtr/rtr_status.hpp"

#include "server/status.hpp"

namespace morvane {

namespace {

// Null until AddRTRStatus runs; the writers call it without a check, so they must not run earlier.
RTRStatusInfo (*source)() = nullptr;

void rtrStatus(json::Writer& j) {
  // One call supplies the whole object, so HasData and the figures it governs come from the same
  // answer.
  RTRStatusInfo s = source();
  j.BeginObject();
  j.Key("clients");
  j.Uint(s.Clients);
  j.Key("port");
  j.Uint(static_cast<uint64_t>(s.Port));
  j.Key("serial");
  if (s.HasData)
    j.Uint(s.Serial);
  else
    j.Null();
  j.Key("session_id");
  j.Uint(s.SessionID);
  if (s.HasData) {
    j.Key("triples");
    j.BeginObject();
    j.Key("ipv4");
    j.Uint(s.IPv4);
    j.Key("ipv6");
    j.Uint(s.IPv6);
    j.EndObject();
  }
  j.EndObject();
}

void rtrMetrics(MetricsText& m) {
  RTRStatusInfo s = source();
  m.Gauge("morvane_rtr_clients", "Routers connected to the RTR cache.",
          static_cast<double>(s.Clients));
  m.Gauge("morvane_rtr_session_id", "The RTR cache's session id.",
          static_cast<double>(s.SessionID));
  // Without data the serial and triple metrics are left out, so a scrape does not show a serial of
  // 0 as real.
  if (!s.HasData) return;
  m.Gauge("morvane_rtr_serial", "Serial number of the RTR cache's data.",
          static_cast<double>(s.Serial));
  m.Family("morvane_rtr_triples", "gauge", "Triples served to routers, by address family.");
  m.Sample("morvane_rtr_triples", {{"family", "ipv4"}}, static_cast<uint64_t>(s.IPv4));
  m.Sample("morvane_rtr_triples", {{"family", "ipv6"}}, static_cast<uint64_t>(s.IPv6));
}

}  // namespace

void AddRTRStatus(RTRStatusInfo (*status)()) {
  // Set before the registration, which makes the writers reachable.
  source = status;
  AddStatusSource({.name = "rtr", .status = rtrStatus, .metrics = rtrMetrics, .ready = {}});
}

}  // namespace morvane
