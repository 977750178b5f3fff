/*
 * Runs the process's one DNS listener, whose state sits in a single Service. Start-up reads the
 * options, prepares a first zone, then brings up the handler, the transport and, with targets
 * given, the notifier. Each later load passes through prepare(), which builds a new ServedZone
 * beside the one in use; it is published with the load's other sets and only then logged and
 * announced. The mutex `building` keeps start-up, preparation, announcing and shutdown apart,
 * while `running` tells the status and the loading task whether a listener is up.
 */
#include "dnsserver/dnsserver.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "dns/dnsapi.hpp"
#include "dnsserver/dns_listener_status.hpp"
#include "dnsserver/options.hpp"
#include "dnsserver/serial.hpp"
#include "dnsserver/transport.hpp"
#include "platform/cores.hpp"
#include "platform/duration.hpp"
#include "platform/log.hpp"
#include "platform/serial.hpp"
#include "server/pending_load.hpp"

namespace morvane {

namespace {

using namespace dnsserver;

// One per record of the root zone that is no valid DNS record; capped per load.
constinit log::CappedMessage recordNotServed{log::Level::Warning, "DNS record not served"};

// The handler keeps a reference to `zone` and the transport is started with the handler, so these
// members stay in place once created; shutdown stops them but does not reset them.
struct Service {
  std::mutex building;  // start-up and the loading task
  Options options;
  std::string regDir, gitPath;
  Published<ServedZone> zone;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<Notifier> notifier;
  std::atomic<bool> running{false};
};

Service& service() {
  static Service s;
  return s;
}

// With no earlier zone the commit time stands in for git's answer, raised to at least 1. After
// serial 41 the fallback is 42, and after 4294967295 it wraps to 0.
uint32_t serialOf(Service& s, const RootZone& root, const ServedZone* previous) {
  std::string error;
  auto serial = CommitSerial(s.gitPath, s.regDir, root.zone.Commit, error);
  if (serial) return *serial;
  // Without git's answer: one more than before, so that secondaries still take the change.
  uint32_t fallback = previous ? previous->serial + 1
                               : static_cast<uint32_t>(std::max<int64_t>(root.commitTime, 1));
  log::Warn("DNS serial not derived from the commit",
            {{"commit", root.zone.Commit}, {"error", error}, {"serial", fallback}});
  return fallback;
}

struct Ready {
  std::shared_ptr<const ServedZone> zone;
  std::chrono::steady_clock::duration took{};
};

// The load's root zone prepared for the wire, when its commit is not the one served; none
// otherwise.
Ready prepare(Service& s) {
  const auto began = std::chrono::steady_clock::now();
  auto root = LoadDNSRootZone();
  if (!root) return {};
  auto previous = s.zone.load();
  // A reload of the same commit gives an empty Ready, so nothing is published or announced again.
  if (previous && previous->commit == root->zone.Commit) return {};
  const uint32_t serial = serialOf(s, *root, previous.get());
  if (previous && !SerialBefore(previous->serial, serial)) {
    log::Warn("DNS serial does not increase, secondaries keep the zone they have",
              {{"serial", serial}, {"previous", previous->serial}, {"commit", root->zone.Commit}});
  }
  ZoneRecords records = BuildRecords(root->zone, s.options.zone);
  // Logged before `records` is moved into the served zone below.
  for (const DNSRecord* r : records.skipped)
    recordNotServed.Write({{"name", r->Name}, {"type", r->Type}, {"content", r->Content}});
  // A zone whose serial does not advance is still built and served, but without the previous one:
  // there is no incremental step for a secondary to take from serial 50 to 50.
  const bool advances = previous && SerialBefore(previous->serial, serial);
  auto next = BuildServedZone(std::move(records), s.options.zone, serial, root->zone.Commit,
                              advances ? previous.get() : nullptr, Keep{s.options.history});
  return Ready{std::move(next), std::chrono::steady_clock::now() - began};
}

void logServed(const Ready& p) {
  log::Info("DNS zone serial updated", {{"serial", p.zone->serial},
                                        {"commit", p.zone->commit},
                                        {"records", p.zone->records.size()},
                                        {"delegations", p.zone->delegations},
                                        {"incremental_from", p.zone->ixfr.size()},
                                        {"elapsed", FormatDuration(p.took)}});
}

DNSListenerInfo status() {
  Service& s = service();
  DNSListenerInfo info;
  if (!s.running.load()) return info;
  info.Port = s.transport->Port();
  info.Connections = s.transport->Connections();
  // The pointer outlives this call, which works because the handler is not destroyed at shutdown.
  info.Counts = &s.handler->Count();
  // One load, so that serial, commit and sizes describe the same zone even if another is published
  // meanwhile.
  if (auto z = s.zone.load()) {
    info.HasZone = true;
    info.Serial = z->serial;
    info.Commit = z->commit;
    info.Records = z->records.size();
    info.Delegations = z->delegations;
    for (const auto& [from, t] : z->ixfr) info.IncrementalFrom.push_back(from);
  }
  if (s.notifier) {
    info.NotifySent = s.notifier->Sent();
    info.NotifyAcknowledged = s.notifier->Acknowledged();
    info.NotifyFailed = s.notifier->Failed();
  }
  return info;
}

}  // namespace

void StartDNSServer(const EventParams& params) {
  auto args = EventArgs<const cli::Parser*>("ServerStart", "DNS listener", params);
  if (!args) return;
  const cli::Parser& p = *std::get<0>(*args);
  Service& s = service();
  // Held to the end of start-up: a load arriving meanwhile waits in DNSServerUpdate and then finds
  // `running` set.
  std::lock_guard lock(s.building);
  OptionProblem problem = ReadOptions(p, s.options);
  if (!problem.error.empty()) {
    log::Fatal("Invalid DNS option",
               {{"option", problem.option}, {"value", problem.value}, {"error", problem.error}});
  }
  // Without an address `running` stays false, which turns later updates and the shutdown into
  // no-ops.
  if (s.options.address.empty()) return;
  s.regDir = p.Text("RegDir");
  s.gitPath = p.Text("GitPath");
  // The listener opens even when no zone is ready; the handler answers SERVFAIL until a load
  // publishes one.
  if (Ready first = prepare(s); first.zone) {
    // Must precede the publish, which moves the pointer that logServed reads.
    logServed(first);
    s.zone.publish(std::move(first.zone));
  }

  // 16 cores give 8 threads. Handler and Transport get the same number, because the handler sizes
  // its counters and rate limiters by it and indexes them by thread.
  const unsigned threads = std::clamp(UsableCores(), 1u, 8u);
  s.handler = std::make_unique<Handler>(s.zone, s.options.policy, threads, threads);
  TransportOptions to;
  to.address = s.options.address;
  to.threads = threads;
  s.transport = std::make_unique<Transport>(to);
  std::string err = s.transport->Start(*s.handler);
  if (!err.empty())
    log::Fatal("Unable to start DNS listener", {{"error", err}, {"DNSAddress", s.options.address}});
  if (!s.options.notify.empty()) {
    s.notifier = std::make_unique<Notifier>(s.options.notify);
    err = s.notifier->Start();
    if (!err.empty()) log::Fatal("Unable to start DNS NOTIFY", {{"error", err}});
    // The first zone was published before the notifier existed, so it is announced here, after
    // Start has made the descriptor that wakes the thread.
    if (auto z = s.zone.load()) s.notifier->Announce(z->serial);
  }
  s.running.store(true);
  log::Info("Starting DNS listener", {{"DNSAddress", s.options.address},
                                      {"port", s.transport->Port()},
                                      {"tsig", s.options.policy.key.has_value()},
                                      {"notify", s.options.notify.size()}});
  AddDNSListenerStatus(status);
}

void DNSServerUpdate(const EventParams&) {
  // Ready from the load's root zone beside the load's other sets, published with them; the
  // secondaries hear of it once all of them are published.
  Derive<std::shared_ptr<const Ready>>(
      [] {
        Service& s = service();
        std::lock_guard lock(s.building);
        return std::make_shared<const Ready>(s.running.load() ? prepare(s) : Ready{});
      },
      [](const std::shared_ptr<const Ready>& next) {
        if (!next->zone) return;
        Service& s = service();
        s.zone.publish(next->zone);
        // The lambda shares ownership of `next`, which keeps the zone alive until the log line and
        // the announcement are done.
        AfterPublication([next] {
          logServed(*next);
          Service& s = service();
          std::lock_guard lock(s.building);
          // Checked again because the server may have stopped since the zone was prepared. Under
          // `building`, Announce cannot meet a notifier that is closing its descriptors.
          if (s.running.load() && s.notifier) s.notifier->Announce(next->zone->serial);
        });
      });
}

void StopDNSServer(const EventParams&) {
  Service& s = service();
  std::lock_guard lock(s.building);
  if (!s.running.load()) return;
  // The status keeps reading the handler and the transport, which stay until the process ends.
  s.running.store(false);
  if (s.notifier) s.notifier->Stop();
  s.transport->Stop();
}

}  // namespace morvane
