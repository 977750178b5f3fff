// The service's own view of itself: /api/status (JSON, for people and load balancers' health
// checks) and /api/metrics (Prometheus text). Each module contributes a source at start-up:
// a member of the status object, metric families, and whether it is ready to serve.
#pragma once

#include <functional>
#include <string>

#include "platform/http/http.hpp"
#include "platform/json.hpp"
#include "server/event_bus.hpp"
#include "server/metrics_text.hpp"

namespace morvane {

struct StatusSource {
  // The member of the /api/status object that `status` writes the value of (one JSON value,
  // normally an object). Members are written in ascending order of their names.
  std::string name;
  std::function<void(json::Writer&)> status;
  // Appends whole metric families (see MetricsText); names start with "morvane_".
  std::function<void(MetricsText&)> metrics;
  // While any source says false, /api/status answers 503.
  std::function<bool()> ready;
  // While it says false, the member is left out: for a member that reports an exception.
  std::function<bool()> shown = nullptr;
};

// Adds a source; at start-up only, before the server listens. Every member may be empty.
// The server's own source ("server": version, commit built from, start, memory) and the HTTP
// request metrics are there from the start.
void AddStatusSource(StatusSource source);

// "APIEndpoint" listener: GET /status and /metrics on the /api sub-router.
void InitStatusAPI(const EventParams& params);

// The endpoint handlers, exposed for tests.
void statusHandler(http::ResponseWriter& w, http::Request& r);
void metricsHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
