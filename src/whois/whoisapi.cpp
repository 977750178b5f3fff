#include "whois/whoisapi.hpp"

#include "lookup/engine.hpp"
#include "lookup/lookupapi.hpp"
#include "platform/cli.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "server/request_metrics.hpp"
#include "whois/answer.hpp"
#include "whois/query.hpp"
#include "whois/server.hpp"

namespace morvane {

namespace {

std::unique_ptr<whois::Server> service;

// Queries whose answer may hold a large part of the registry: inverse look-ups, more or less
// specific objects, a maintainer's objects, and set expansions.
bool mayRunLong(std::string_view q) {
  if (!q.empty() && q[0] == '!') {
    return q.size() > 1 &&
           (q[1] == 'o' || q[1] == 'a' || q[1] == 'r' || (q[1] == 'i' && q.ends_with(",1")));
  }
  auto parsed = whois::ParseRipe(q);
  const auto* ripe = std::get_if<whois::RipeQuery>(&parsed);
  return ripe && (!ripe->inverse.empty() || (ripe->scope && *ripe->scope != AddressScope::Exact));
}

// A found answer carries the validators of the look-up answers, with the query as what selects
// it, and goes through the answer path; "not found" and errors go as they are.
void respond(http::ResponseWriter& w, const http::Request& r, const std::string& query) {
  auto e = CurrentLookup();
  if (!e) return LookupNotReady(w);
  auto out = std::make_shared<std::string>();
  whois::Outcome o = whois::AnswerLine(*e, query, *out, whois::Limits{}.maxAnswer);
  const bool found = o == whois::Outcome::Found;
  if (found && AnswerNotModified(w, r, LookupTag(*e), {query})) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  if (found) return WriteMade(w, r, std::move(out));
  w.WriteHeader(o == whois::Outcome::NotFound ? 404 : 400);
  w.WriteShared(std::move(out));
}

}  // namespace

void whoisHandler(http::ResponseWriter& w, http::Request& r) {
  auto q = r.QueryValues("q");
  if (q.size() != 1 || q[0].empty()) return http::Error(w, "one query expected: ?q=QUERY", 400);
  if (!mayRunLong(q[0])) return respond(w, r, q[0]);
  w.Defer([&r, query = std::move(q[0])](http::ResponseWriter& dw) { respond(dw, r, query); });
}

void InitWhoisAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "whois API", params);
  if (!args) return;
  std::get<0>(*args)->HandleFunc("/whois", whoisHandler).Methods({"GET"});
  AddMetricsRoute("/api/whois");
  log::Info("whois API installed");
}

void StartWhois(const EventParams& params) {
  auto args = EventArgs<const cli::Parser*>("ServerStart", "whois", params);
  if (!args) return;
  const std::string& address = std::get<0>(*args)->Text("WhoisAddress");
  if (address.empty()) return;
  whois::ServerOptions so;
  so.address = address;
  so.engine = [] { return CurrentLookup(); };
  service = std::make_unique<whois::Server>(std::move(so));
  std::string err = service->Start();
  if (!err.empty())
    log::Fatal("Unable to start whois service", {{"error", err}, {"WhoisAddress", address}});
  log::Info("whois service started", {{"WhoisAddress", address}, {"port", service->Port()}});
}

void StopWhois(const EventParams&) {
  if (!service) return;
  service->Stop();
  log::Info("whois service stopped");
}

}  // namespace morvane
