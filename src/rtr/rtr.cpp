#include "rtr/rtr.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "platform/cli.hpp"
#include "platform/duration.hpp"
#include "platform/log.hpp"
#include "rtr/history.hpp"
#include "rtr/source.hpp"
#include "rtr/state.hpp"
#include "rtr/transport.hpp"
#include "server/pending_load.hpp"

namespace morvane {

namespace {

// Serials a Serial Query may still name; each costs one delta answer per version.
constexpr size_t kHistoryDepth = 32;

struct Cache {
  std::mutex building;  // start-up and the loading task
  std::optional<rtr::History> history;
  rtr::Intervals intervals;
  uint16_t session = 0;
  Published<rtr::State> state;
  // What the history last took its triples from (rtr::RouterTriples).
  rtr::TriplesSource source;
  std::unique_ptr<rtr::Server> server;
  std::vector<std::unique_ptr<rtr::Server>> retired;
  std::atomic<rtr::Server*> running{nullptr};
};

Cache& cache() {
  static Cache c;
  return c;
}

// Decimal seconds within the range that routers accept for the interval.
std::optional<uint32_t> parseSeconds(std::string_view text, uint32_t lo, uint32_t hi) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// A state built for the triples of the ROA set, with how long it took; none when the serial
// stays.
struct Built {
  std::shared_ptr<rtr::State> state;
  std::chrono::steady_clock::duration took;
};

std::optional<Built> build(Cache& c) {
  const auto began = std::chrono::steady_clock::now();
  auto triples = rtr::RouterTriples(&c.source);
  if (!triples) return std::nullopt;
  if (!c.history->Update(std::move(*triples))) return std::nullopt;
  auto next = rtr::BuildState(c.session, *c.history, c.intervals);
  return Built{std::move(next), std::chrono::steady_clock::now() - began};
}

void logSerial(const rtr::State& next, std::chrono::steady_clock::duration took) {
  log::Info("RTR serial updated", {{"serial", next.Serial},
                                   {"session", next.SessionID},
                                   {"ipv4", next.IPv4},
                                   {"ipv6", next.IPv6},
                                   {"deltas", next.Deltas.size() - 1},
                                   {"elapsed", FormatDuration(took)}});
}

// Publishes a new state when the triples changed; true when the serial moved.
bool rebuild(Cache& c) {
  auto built = build(c);
  if (!built) return false;
  logSerial(*built->state, built->took);
  c.state.publish(std::move(built->state));
  return true;
}

}  // namespace

std::string StartRTRCache(const RTRSettings& settings) {
  Cache& c = cache();
  std::lock_guard lock(c.building);
  if (c.server) return "RTR cache already started";
  c.intervals = settings.Intervals;
  std::random_device rd;
  c.session = static_cast<uint16_t>(rd());
  c.history.emplace(0, kHistoryDepth);
  c.source = {};
  c.state.publish(rtr::BuildState(c.session, *c.history, c.intervals));
  rebuild(c);
  rtr::ServerOptions so;
  so.address = settings.Address;
  so.state = &c.state;
  auto server = std::make_unique<rtr::Server>(std::move(so));
  std::string err = server->Start();
  if (!err.empty()) return err;
  c.server = std::move(server);
  c.running.store(c.server.get());
  return "";
}

void RefreshRTR() {
  Cache& c = cache();
  std::lock_guard lock(c.building);
  if (!c.server) return;
  if (rebuild(c)) c.server->NotifyAll();
}

void StopRTRCache() {
  Cache& c = cache();
  std::lock_guard lock(c.building);
  if (!c.server) return;
  c.running.store(nullptr);
  c.server->Stop();
  // A status request may still hold the pointer it loaded; the stopped server stays.
  c.retired.push_back(std::move(c.server));
  c.history.reset();
  c.source = {};
  c.state.publish(nullptr);
}

void StartRTR(const EventParams& params) {
  auto args = EventArgs<const cli::Parser*>("ServerStart", "RTR", params);
  if (!args) return;
  const cli::Parser& p = *std::get<0>(*args);
  RTRSettings s;
  s.Address = p.Text("RTRAddress");
  if (s.Address.empty()) return;
  struct Interval {
    const char* option;
    uint32_t lo, hi;
    uint32_t* value;
  } intervals[] = {{"RTRRefresh", 1, 86400, &s.Intervals.Refresh},
                   {"RTRRetry", 1, 7200, &s.Intervals.Retry},
                   {"RTRExpire", 600, 172800, &s.Intervals.Expire}};
  for (const Interval& i : intervals) {
    auto v = parseSeconds(p.Text(i.option), i.lo, i.hi);
    if (!v) {
      log::Fatal("Invalid RTR interval", {{"option", i.option},
                                          {"value", p.Text(i.option)},
                                          {"error", "seconds from " + std::to_string(i.lo) +
                                                        " to " + std::to_string(i.hi)}});
    }
    *i.value = *v;
  }
  if (s.Intervals.Expire <= s.Intervals.Refresh || s.Intervals.Expire <= s.Intervals.Retry) {
    log::Fatal("Invalid RTR interval",
               {{"option", "RTRExpire"},
                {"value", p.Text("RTRExpire")},
                {"error", "must be longer than the refresh and the retry interval"}});
  }
  std::string err = StartRTRCache(s);
  if (!err.empty())
    log::Fatal("Unable to start RTR server", {{"error", err}, {"RTRAddress", s.Address}});
  log::Info("Starting RTR server", {{"RTRAddress", s.Address}, {"port", RTRStatus().Port}});
  // Only a server with an RTR listener reports on it.
  AddRTRStatus(RTRStatus);
}

void RTRUpdate(const EventParams&) {
  // The state is built with the load's other sets, and published with them.
  Derive<std::shared_ptr<std::optional<Built>>>(
      [] {
        Cache& c = cache();
        std::lock_guard lock(c.building);
        auto built = std::make_shared<std::optional<Built>>();
        if (c.server) *built = build(c);
        return built;
      },
      [](const std::shared_ptr<std::optional<Built>>& built) {
        Cache& c = cache();
        std::lock_guard lock(c.building);
        if (!c.server || !*built) return;
        std::shared_ptr<const rtr::State> state = (*built)->state;
        c.state.publish(state);
        // The routers hear of it once the load's other sets are published too.
        AfterPublication([state, took = (*built)->took] {
          logSerial(*state, took);
          Cache& c = cache();
          std::lock_guard lock(c.building);
          if (c.server) c.server->NotifyAll();
        });
      });
}

void StopRTR(const EventParams&) {
  StopRTRCache();
}

RTRStatusInfo RTRStatus() {
  Cache& c = cache();
  RTRStatusInfo info;
  rtr::Server* server = c.running.load();
  if (!server) return info;
  info.Enabled = true;
  info.Clients = server->Clients();
  info.Port = server->Port();
  if (auto st = c.state.load()) {
    info.HasData = st->HasData;
    info.SessionID = st->SessionID;
    info.Serial = st->Serial;
    info.IPv4 = st->IPv4;
    info.IPv6 = st->IPv6;
  }
  return info;
}

}  // namespace morvane
