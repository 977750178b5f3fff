#include "server/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/published.hpp"
#include "server/request_metrics.hpp"
#include "server/response.hpp"
#include "server/version.hpp"

namespace morvane {

namespace {

// Taken when the program's static data is set up, which is as good as its start.
const std::chrono::system_clock::time_point startedWall = std::chrono::system_clock::now();
const std::chrono::steady_clock::time_point startedSteady = std::chrono::steady_clock::now();

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady).count();
}

WallTime startTime() {
  WallTime t;
  t.wall = startedWall;
  return t;
}

StatusSource serverSource() {
  return {
      .name = "server",
      .status =
          [](json::Writer& j) {
            j.BeginObject();
            j.Key("commit");
            j.String(BuildCommit());
            j.Key("resident_memory_bytes");
            j.Uint(ResidentBytes());
            j.Key("started");
            j.Time(startTime());
            j.Key("uptime_seconds");
            j.Raw(FormatMetricValue(uptimeSeconds()));
            j.Key("version");
            j.String(Version());
            j.EndObject();
          },
      .metrics =
          [](MetricsText& m) {
            m.Family("morvane_build_info", "gauge", "The version and the commit built from.");
            m.Sample("morvane_build_info", {{"version", Version()}, {"commit", BuildCommit()}},
                     uint64_t{1});
            m.Gauge("morvane_start_time_seconds", "Start of the process, Unix time.",
                    std::chrono::duration<double>(startedWall.time_since_epoch()).count());
            m.Gauge("morvane_resident_memory_bytes", "Resident memory of the process.",
                    static_cast<double>(ResidentBytes()));
            WriteRequestMetrics(m);
          },
      .ready = {},
  };
}

// Filled before serving and read-only afterwards.
std::vector<StatusSource>& sources() {
  static std::vector<StatusSource> all = {serverSource()};
  return all;
}

}  // namespace

void AddStatusSource(StatusSource source) {
  auto& all = sources();
  auto at =
      std::upper_bound(all.begin(), all.end(), source.name,
                       [](const std::string& n, const StatusSource& s) { return n < s.name; });
  all.insert(at, std::move(source));
}

namespace {

// The status of every source, of one load: written again when a load published its sets while
// it was being written (which takes far less than a millisecond), so that no answer names two.
bool writeStatus(std::string& out) {
  const PublicationMoment& moment = LoadMoment();
  for (;;) {
    const uint64_t token = moment.ReadBegin();
    out.clear();
    bool ready = true;
    for (const auto& s : sources())
      if (s.ready && !s.ready()) ready = false;
    json::Writer j(out);
    j.BeginObject();
    // The members in ascending order of their names, "ready" among them.
    bool readyWritten = false;
    auto writeReady = [&] {
      j.Key("ready");
      j.Bool(ready);
      readyWritten = true;
    };
    for (const auto& s : sources()) {
      if (!s.status || (s.shown && !s.shown())) continue;
      if (!readyWritten && s.name > "ready") writeReady();
      j.Key(s.name);
      s.status(j);
    }
    if (!readyWritten) writeReady();
    j.EndObject();
    if (moment.ReadValid(token)) return ready;
  }
}

// The same for the metrics.
std::string writeMetrics() {
  const PublicationMoment& moment = LoadMoment();
  for (;;) {
    const uint64_t token = moment.ReadBegin();
    MetricsText m;
    m.Out().reserve(16384);
    for (const auto& s : sources())
      if (s.metrics) s.metrics(m);
    m.Gauge("morvane_ready", "1 when every part of the service is ready to answer.", [] {
      for (const auto& s : sources())
        if (s.ready && !s.ready()) return 0.0;
      return 1.0;
    }());
    if (moment.ReadValid(token)) return std::move(m.Out());
  }
}

}  // namespace

void statusHandler(http::ResponseWriter& w, http::Request&) {
  std::string out;
  out.reserve(2048);
  const bool ready = writeStatus(out);
  w.Header().Set("Cache-Control", "no-store");
  // Until then a load balancer keeps the server out of its rotation.
  if (!ready) w.WriteHeader(503);
  // Made for each request and never the same twice: no validators, and small enough to go
  // plain.
  JSONHeaders(w);
  w.Write(out);
}

void metricsHandler(http::ResponseWriter& w, http::Request&) {
  std::string text = writeMetrics();
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(text);
}

void InitStatusAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "Status API", params);
  if (!args) return;
  auto [api] = *args;
  api->HandleFunc("/status", statusHandler).Methods({"GET"});
  api->HandleFunc("/metrics", metricsHandler).Methods({"GET"});
  log::Info("Status API installed");
}

}  // namespace morvane
