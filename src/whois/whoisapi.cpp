#include "whois/whoisapi.hpp"

#include "lookup/engine.hpp"
#include "platform/cli.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "whois/answer.hpp"
#include "whois/server.hpp"

namespace morvane {

namespace {

std::unique_ptr<whois::Server> service;

}  // namespace

void whoisHandler(http::ResponseWriter& w, http::Request& r) {
  auto q = r.QueryValues("q");
  if (q.size() != 1 || q[0].empty()) return http::Error(w, "one query expected: ?q=QUERY", 400);
  auto e = CurrentLookup();
  if (!e) return http::Error(w, "registry not loaded yet", 503);
  std::string out;
  whois::Outcome o = whois::AnswerLine(*e, q[0], out, whois::Limits{}.maxAnswer);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.WriteHeader(o == whois::Outcome::Found ? 200 : o == whois::Outcome::NotFound ? 404 : 400);
  w.Write(out);
}

void InitWhoisAPI(const EventParams& params) {
  auto* api = params.empty() ? nullptr : std::any_cast<http::Router*>(&params[0]);
  if (!api || !*api) {
    log::Error("whois API not installed: no router given");
    return;
  }
  (*api)->HandleFunc("/whois", whoisHandler).Methods({"GET"});
  log::Info("whois API installed");
}

void StartWhois(const EventParams& params) {
  auto* opts = params.empty() ? nullptr : std::any_cast<const cli::Parser*>(&params[0]);
  if (!opts || !*opts) {
    log::Error("whois service not started: no options given");
    return;
  }
  const std::string& address = (*opts)->Text("WhoisAddress");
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
