/*
 * Turns the state of the registry and of its refresh task into two status sources, each able to
 * write itself as a JSON object and as metrics. A callback holds no state of its own: each call
 * fetches the current registry, the last load or the refresh records, and tests each for absence
 * before reading it. The JSON form keeps its set of outer keys and writes null or zero for what is
 * unknown, while the metrics form mostly leaves such samples out. Both forms count objects through
 * the same helper, so they list types in the same order.
 */
#include "registry/registry_status.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "registry/current.hpp"
#include "registry/registry.hpp"
#include "server/load_status.hpp"
#include "server/status.hpp"

namespace morvane {

namespace {

// The double keeps fractions of a second: 1500 ms after the epoch gives 1.5.
double unixSeconds(const WallTime& t) {
  return std::chrono::duration<double>(t.wall.time_since_epoch()).count();
}

// The names are views, not copies, so the caller must hold the registry for as long as it uses the
// result. Sorting makes the output independent of the order in which Types is walked.
std::vector<std::pair<std::string_view, size_t>> objectsByType(const Registry& reg) {
  std::vector<std::pair<std::string_view, size_t>> out;
  out.reserve(reg.Types.size());
  for (const auto& [name, type] : reg.Types) out.emplace_back(name, type->Objects.size());
  std::sort(out.begin(), out.end());
  return out;
}

// Keys are written in byte order at each level; a new key belongs at its sorted place to keep
// that.
void registryStatus(json::Writer& j) {
  auto reg = CurrentRegistry();
  auto load = LastLoad();
  j.BeginObject();
  j.Key("commit");
  if (reg)
    j.String(reg->Commit);
  else
    j.Null();
  j.Key("commit_time");
  // A negative commitTime stands for no known time and gives null; zero still counts as a time.
  if (load && load->commitTime >= 0) {
    WallTime t;
    t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(load->commitTime));
    j.Time(t);
  } else {
    j.Null();
  }
  j.Key("derived_seconds");
  j.BeginObject();
  if (load) {
    // Sorted in a copy, so the load's own list keeps its order.
    auto derived = load->derived;
    std::sort(derived.begin(), derived.end());
    for (const auto& [name, seconds] : derived) {
      j.Key(name);
      j.Raw(FormatMetricValue(seconds));
    }
  }
  j.EndObject();
  j.Key("load_seconds");
  if (load)
    j.Raw(FormatMetricValue(load->loadSeconds));
  else
    j.Null();
  j.Key("loaded");
  if (load)
    j.Time(load->loadedAt);
  else
    j.Null();
  // Declared outside the branch so that objects_total is 0 when there is no registry; types with 3
  // and 5 objects give 8.
  size_t total = 0;
  j.Key("objects");
  j.BeginObject();
  if (reg) {
    for (const auto& [name, count] : objectsByType(*reg)) {
      j.Key(name);
      j.Uint(count);
      total += count;
    }
  }
  j.EndObject();
  j.Key("objects_total");
  j.Uint(total);
  j.Key("total_seconds");
  if (load)
    j.Raw(FormatMetricValue(load->totalSeconds));
  else
    j.Null();
  j.EndObject();
}

void registryMetrics(MetricsText& m) {
  auto reg = CurrentRegistry();
  auto load = LastLoad();
  m.Family("morvane_registry_objects", "gauge", "Objects of the loaded registry, by type.");
  if (reg) {
    for (const auto& [name, count] : objectsByType(*reg))
      m.Sample("morvane_registry_objects", {{"type", name}}, uint64_t{count});
  }
  // Without a load the remaining families are left out, not reported as zero.
  if (!load) return;
  m.Family("morvane_registry_info", "gauge", "The commit of the loaded registry.");
  // The value is a constant 1; the information is in the label.
  m.Sample("morvane_registry_info", {{"commit", load->commit}}, uint64_t{1});
  m.Gauge("morvane_registry_load_seconds",
          "Time of the last load less its derived sets: files read, objects parsed and linked.",
          load->loadSeconds);
  m.Gauge("morvane_registry_load_total_seconds",
          "Time of the last load, derived sets and publication included.", load->totalSeconds);
  m.Family("morvane_registry_derived_set_seconds", "gauge",
           "Time of building each derived data set in the last load.");
  for (const auto& [name, seconds] : load->derived)
    m.Sample("morvane_registry_derived_set_seconds", {{"set", name}}, seconds);
  m.Gauge("morvane_registry_loaded_timestamp_seconds", "When the loaded registry was published.",
          unixSeconds(load->loadedAt));
  if (load->commitTime >= 0)
    m.Gauge("morvane_registry_commit_timestamp_seconds",
            "Committer time of the loaded commit, Unix time.",
            static_cast<double>(load->commitTime));
}

// Before the first refresh the counts are 0 and the other fields about past attempts are null.
void refreshStatus(json::Writer& j) {
  auto r = LastRefresh();
  j.BeginObject();
  j.Key("attempts");
  j.Uint(r ? r->attempts : 0);
  j.Key("error");
  if (r && !r->error.empty())
    j.String(r->error);
  else
    j.Null();
  j.Key("failures");
  j.Uint(r ? r->failures : 0);
  j.Key("in_progress");
  if (auto p = RefreshInProgress()) {
    j.BeginObject();
    j.Key("command");
    if (p->command.empty())
      j.Null();
    else
      j.String(p->command);
    j.Key("command_since");
    j.Time(p->commandSince);
    j.Key("since");
    j.Time(p->since);
    j.EndObject();
  } else {
    j.Null();
  }
  j.Key("last_attempt");
  if (r)
    j.Time(r->lastAttempt);
  else
    j.Null();
  j.Key("last_success");
  if (r && r->succeeded)
    j.Time(r->lastSuccess);
  else
    j.Null();
  j.Key("outcome");
  if (r)
    j.String(r->outcome);
  else
    j.Null();
  j.EndObject();
}

void refreshMetrics(MetricsText& m) {
  auto r = LastRefresh();
  m.Counter("morvane_refresh_attempts_total", "Refreshes run (interval ticks and SIGHUP).",
            r ? r->attempts : 0);
  m.Counter("morvane_refresh_failures_total", "Refreshes in which a git command failed.",
            r ? r->failures : 0);
  // Left out until a refresh has succeeded, so that a lastSuccess never set is not reported as a
  // time.
  if (r && r->succeeded)
    m.Gauge("morvane_refresh_last_success_timestamp_seconds",
            "When a refresh last ran without a git failure, Unix time.",
            unixSeconds(r->lastSuccess));
  // Fetched once, so the flag and the start time below describe the same moment.
  auto running = RefreshInProgress();
  m.Gauge("morvane_refresh_in_progress", "1 while a refresh runs (git or the load), else 0.",
          running ? 1.0 : 0.0);
  if (running)
    m.Gauge("morvane_refresh_in_progress_since_timestamp_seconds",
            "When the refresh running now began, Unix time.", unixSeconds(running->since));
}

}  // namespace

void AddRegistryStatus() {
  AddStatusSource(
      {.name = "registry", .status = registryStatus, .metrics = registryMetrics, .ready = [] {
         return CurrentRegistry() != nullptr;
       }});
  AddStatusSource(
      {.name = "refresh", .status = refreshStatus, .metrics = refreshMetrics, .ready = {}});
}

}  // namespace morvane
