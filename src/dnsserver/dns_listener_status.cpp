/*
 * Reports the DNS listener's state as JSON for the status answer and as metrics. Registration
 * stores a function that returns the state, and each callback calls it once and writes everything
 * from that one result. The tables below pair a printed name with a counter and serve both
 * outputs, so a kind added to a table appears in both. Zone figures and traffic counters can each
 * be absent, and the two outputs treat that differently from a plain zero.
 */
#include "dnsserver/dns_listener_status.hpp"

#include "server/status.hpp"

namespace morvane::dnsserver {

namespace {

// Both callbacks call this without a null check, so it has to be set before they are registered.
DNSListenerInfo (*source)() = nullptr;

struct Named {
  const char* name;
  Counter counter;
};
// The names become JSON keys and metric label values, so renaming one changes both for whoever
// reads them.
constexpr Named kAnswerKinds[] = {{"authoritative", kAnswers}, {"referral", kReferrals},
                                  {"nodata", kNoData},         {"nxdomain", kNXDomain},
                                  {"truncated", kTruncated},   {"formerr", kFormErr},
                                  {"notimp", kNotImp},         {"refused", kRefused}};
// "refused" here has its own counter, apart from the one of the same name among the answers.
constexpr Named kTransferKinds[] = {
    {"axfr", kAXFR}, {"ixfr", kIXFR}, {"ixfr_full", kIXFRFull}, {"refused", kTransfersRefused}};
constexpr Named kRateActions[] = {{"dropped", kRateDropped}, {"slipped", kRateSlipped}};

void members(json::Writer& j, const char* key, const Counters& c, const Named* list, size_t n) {
  j.Key(key);
  j.BeginObject();
  // Counters at zero are written too, so the set of keys stays the same from the start.
  for (size_t i = 0; i < n; ++i) {
    j.Key(list[i].name);
    j.Uint(c.Sum(list[i].counter));
  }
  j.EndObject();
}

void listenerStatus(json::Writer& j) {
  DNSListenerInfo s = source();
  j.BeginObject();
  j.Key("serial");
  // Zero is a valid zone serial, so a missing zone is shown as null and not as 0.
  if (s.HasZone)
    j.Uint(s.Serial);
  else
    j.Null();
  j.Key("commit");
  j.String(s.Commit);
  j.Key("zones");
  j.BeginArray();
  // The list is either empty or holds just the root, written ".".
  if (s.HasZone) j.String(".");
  j.EndArray();
  j.Key("delegations");
  j.Uint(s.Delegations);
  j.Key("records");
  j.Uint(s.Records);
  j.Key("incremental_from");
  j.BeginArray();
  for (uint32_t from : s.IncrementalFrom) j.Uint(from);
  j.EndArray();
  j.Key("port");
  j.Uint(static_cast<uint64_t>(s.Port));
  j.Key("connections");
  j.Uint(s.Connections);
  // Without counters these members are left out entirely, while the notify figures below are still
  // written.
  if (s.Counts) {
    j.Key("queries");
    j.BeginObject();
    j.Key("udp");
    j.Uint(s.Counts->Sum(kQueriesUDP));
    j.Key("tcp");
    j.Uint(s.Counts->Sum(kQueriesTCP));
    j.EndObject();
    members(j, "answers", *s.Counts, kAnswerKinds, std::size(kAnswerKinds));
    members(j, "transfers", *s.Counts, kTransferKinds, std::size(kTransferKinds));
    members(j, "rate_limited", *s.Counts, kRateActions, std::size(kRateActions));
    j.Key("tsig_failures");
    j.Uint(s.Counts->Sum(kTSIGFailed));
  }
  j.Key("notify");
  j.BeginObject();
  j.Key("sent");
  j.Uint(s.NotifySent);
  j.Key("acknowledged");
  j.Uint(s.NotifyAcknowledged);
  j.Key("failed");
  j.Uint(s.NotifyFailed);
  j.EndObject();
  j.EndObject();
}

void family(MetricsText& m, const char* name, const char* help, const char* label,
            const Counters& c, const Named* list, size_t n) {
  // The family is declared once, before its samples, as the metrics text format expects; each
  // table entry then becomes one sample told apart by its label.
  m.Family(name, "counter", help);
  for (size_t i = 0; i < n; ++i) m.Sample(name, {{label, list[i].name}}, c.Sum(list[i].counter));
}

void listenerMetrics(MetricsText& m) {
  DNSListenerInfo s = source();
  m.Gauge("morvane_dns_listener_connections", "TCP connections open to the DNS listener.",
          static_cast<double>(s.Connections));
  // Without a zone both gauges are missing, whereas the JSON still writes its delegations number.
  if (s.HasZone) {
    m.Gauge("morvane_dns_serial", "Serial of the root zone the DNS listener serves.",
            static_cast<double>(s.Serial));
    m.Gauge("morvane_dns_delegations", "Delegations in the root zone the DNS listener serves.",
            static_cast<double>(s.Delegations));
  }
  m.Family("morvane_dns_notify_total", "counter", "NOTIFY messages to secondaries, by outcome.");
  m.Sample("morvane_dns_notify_total", {{"result", "sent"}}, s.NotifySent);
  m.Sample("morvane_dns_notify_total", {{"result", "acknowledged"}}, s.NotifyAcknowledged);
  m.Sample("morvane_dns_notify_total", {{"result", "failed"}}, s.NotifyFailed);
  // Everything after this point reads the counters, so a metric that does not need them belongs
  // above.
  if (!s.Counts) return;
  const Counters& c = *s.Counts;
  m.Family("morvane_dns_queries_total", "counter", "Messages received, by transport.");
  m.Sample("morvane_dns_queries_total", {{"transport", "udp"}}, c.Sum(kQueriesUDP));
  m.Sample("morvane_dns_queries_total", {{"transport", "tcp"}}, c.Sum(kQueriesTCP));
  family(m, "morvane_dns_answers_total", "Answers, by kind.", "kind", c, kAnswerKinds,
         std::size(kAnswerKinds));
  family(m, "morvane_dns_transfers_total", "Zone transfers, by kind.", "kind", c, kTransferKinds,
         std::size(kTransferKinds));
  family(m, "morvane_dns_rate_limited_total", "UDP answers over the rate limit, by action.",
         "action", c, kRateActions, std::size(kRateActions));
  m.Counter("morvane_dns_tsig_failures_total", "Requests whose signature did not check out.",
            c.Sum(kTSIGFailed));
}

}  // namespace

void AddDNSListenerStatus(DNSListenerInfo (*status)()) {
  // Stored first, because a status request may call the callbacks as soon as the source is added.
  source = status;
  AddStatusSource(
      {.name = "dns_listener", .status = listenerStatus, .metrics = listenerMetrics, .ready = {}});
}

}  // namespace morvane::dnsserver
