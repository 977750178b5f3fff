#include "whois/whoisapi.hpp"

#include "lookup/engine.hpp"
#include "lookup/lookupapi.hpp"
#include "platform/cli.hpp"
#include "platform/http/router.hpp"
#include "platform/http/work_pool.hpp"
#include "platform/log.hpp"
#include "server/request_metrics.hpp"
#include "whois/answer.hpp"
#include "whois/query.hpp"
#include "whois/transport.hpp"

namespace morvane {

namespace {

std::unique_ptr<whois::Server> service;

// The answer's long part goes out in parts of this size when made on a worker.
constexpr size_t kPart = 64 * 1024;

struct Answer {
  std::shared_ptr<const LookupEngine> engine;  // the objects of `rest` belong to it
  std::string head;
  whois::Tail rest;
  whois::Outcome outcome;
};

// A found answer carries the validators of the look-up answers, with the query as what selects
// it, and goes through the answer path; "not found" and errors go as they are. The long part
// of an answer goes out in parts.
void sendAnswer(http::ResponseWriter& w, const http::Request& r, const std::string& query,
                Answer& a) {
  a.rest.Measure(SIZE_MAX);
  if (a.rest.Cut()) a.outcome = whois::Outcome::Bad;
  const bool found = a.outcome == whois::Outcome::Found;
  if (found && AnswerNotModified(w, r, LookupTag(*a.engine), {query})) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  if (!found) w.WriteHeader(a.outcome == whois::Outcome::NotFound ? 404 : 400);
  if (a.rest.Empty()) {
    auto body = std::make_shared<std::string>(std::move(a.head));
    if (found) return WriteMade(w, r, std::move(body));
    return w.WriteShared(std::move(body));
  }
  // The body source must be copyable; the answer is shared instead of copied.
  auto held = std::make_shared<Answer>(std::move(a));
  http::ResponseWriter::BodySource next = [held](std::string& part) {
    if (!held->head.empty()) part.swap(held->head);
    return held->rest.Write(part, kPart);
  };
  if (found) return WriteMadeStream(w, r, std::move(next));
  w.WriteStream(std::move(next));
}

// Queries over much of the registry are answered on a worker, and so is an answer whose long
// part is more than a little to measure or to write.
void respond(http::ResponseWriter& w, const http::Request& r, const std::string& query,
             bool deferred) {
  auto e = CurrentLookup();
  if (!e) return LookupNotReady(w);
  Answer a{e, {}, {}, whois::Outcome::Found};
  a.outcome = whois::AnswerLine(*e, query, a.head, whois::Limits{}.maxAnswer, a.rest);
  if (deferred || (a.rest.Measure(kPart) && a.rest.Size() <= kPart))
    return sendAnswer(w, r, query, a);
  w.Defer([&r, query, a = std::make_shared<Answer>(std::move(a))](http::ResponseWriter& dw) {
    sendAnswer(dw, r, query, *a);
  });
}

}  // namespace

void whoisHandler(http::ResponseWriter& w, http::Request& r) {
  auto q = r.QueryValues("q");
  if (q.size() != 1 || q[0].empty()) return http::Error(w, "one query expected: ?q=QUERY", 400);
  if (!whois::MayRunLong(q[0])) return respond(w, r, q[0], false);
  w.Defer([&r, query = std::move(q[0])](http::ResponseWriter& dw) { respond(dw, r, query, true); });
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
  auto* pool = params.size() > 1 ? std::any_cast<http::WorkPool*>(&params[1]) : nullptr;
  if (pool) so.pool = *pool;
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
