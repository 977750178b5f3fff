#include "roa/roaapi.hpp"

#include <charconv>
#include <chrono>

#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "roa/current.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

struct Families {
  bool v4, v6;
};

Families selectFamilies(std::string_view ipv) {
  return {ipv.find('4') != std::string_view::npos, ipv.find('6') != std::string_view::npos};
}

// Before the first set an empty answer would read as "no route is authorised".
void notReady(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.WriteHeader(503);
  w.Write("ROA data not available yet: the filter lists have not been read\n");
}

// A view into the published document (and its set) that keeps it alive while the answer is
// sent.
std::shared_ptr<const std::string> part(const std::shared_ptr<const ROAJSON>& owner,
                                        const std::string& s) {
  return std::shared_ptr<const std::string>(owner, &s);
}

}  // namespace

void roaFilterHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  Families f = selectFamilies(r.Var("ipv"));
  ResponseJSON(w, part(doc, doc->Set->Rendered.Filters.Select(f.v4, f.v6)));
}

void roaJSONHandler(http::ResponseWriter& w, http::Request&) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  auto now = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  uint32_t valid = ExtendValid(doc->MetaData.Valid, now);
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, valid);
  ResponseJSON(w, part(doc, doc->Head));
  w.Write(std::string_view(buf, static_cast<size_t>(end - buf)));
  w.WriteShared(doc, doc->Tail);
}

void roaBirdHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  const ROARendered& rendered = doc->Set->Rendered;
  const BirdTables& tables = r.Var("birdv") == "2" ? rendered.Bird2 : rendered.Bird1;
  Families f = selectFamilies(r.Var("ipv"));
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.WriteShared(doc, rendered.BirdHeader);
  if (f.v4) w.WriteShared(doc, tables.IPv4);
  if (f.v6) w.WriteShared(doc, tables.IPv6);
}

void InitROAAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "ROA API", params);
  if (!args) return;
  auto [api] = *args;
  http::Router& roa = api->PathPrefix("/roa").Methods({"GET"}).Subrouter();
  roa.HandleFunc("/filter/{ipv}", roaFilterHandler).Methods({"GET"});
  roa.HandleFunc("/json", roaJSONHandler).Methods({"GET"});
  roa.HandleFunc("/bird/{birdv}/{ipv}", roaBirdHandler).Methods({"GET"});
  log::Info("ROA API installed");
}

void ROAUpdate(const EventParams& params) {
  auto args =
      EventArgs<std::shared_ptr<const Registry>, std::string>("RegistryUpdate", "ROA", params);
  if (!args) return;
  auto [registry, dataDir] = *args;
  UpdateROA(*registry, dataDir);
}

}  // namespace morvane
