#include "roa/roaapi.hpp"

#include <charconv>
#include <chrono>

#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "roa/compile.hpp"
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

// A view into a published set or document that keeps it alive while the answer is sent.
template <typename T>
std::shared_ptr<const std::string> part(const std::shared_ptr<const T>& owner,
                                        const std::string& s) {
  return std::shared_ptr<const std::string>(owner, &s);
}

}  // namespace

void roaFilterHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROA> set = ROAData.load();
  if (!set) return notReady(w);
  Families f = selectFamilies(r.Var("ipv"));
  ResponseJSON(w, part(set, set->Rendered.Filters[(f.v4 ? 1 : 0) | (f.v6 ? 2 : 0)]));
}

void roaJSONHandler(http::ResponseWriter& w, http::Request&) {
  std::shared_ptr<const ROAJSON> doc = ROAJSONResponse.load();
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
  std::shared_ptr<const ROA> set = ROAData.load();
  if (!set) return notReady(w);
  const int form = r.Var("birdv") == "2" ? 1 : 0;
  Families f = selectFamilies(r.Var("ipv"));
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.WriteShared(set, set->Rendered.BirdHeader);
  if (f.v4) w.WriteShared(set, set->Rendered.Bird[form][0]);
  if (f.v6) w.WriteShared(set, set->Rendered.Bird[form][1]);
}

void InitROAAPI(const EventParams& params) {
  auto* api = params.empty() ? nullptr : std::any_cast<http::Router*>(&params[0]);
  if (!api || !*api) {
    log::Error("ROA API not installed: no router given");
    return;
  }
  http::Router& roa = (*api)->PathPrefix("/roa").Methods({"GET"}).Subrouter();
  roa.HandleFunc("/filter/{ipv}", roaFilterHandler).Methods({"GET"});
  roa.HandleFunc("/json", roaJSONHandler).Methods({"GET"});
  roa.HandleFunc("/bird/{birdv}/{ipv}", roaBirdHandler).Methods({"GET"});
  log::Info("ROA API installed");
}

void ROAUpdate(const EventParams& params) {
  auto* registry =
      params.size() > 1 ? std::any_cast<std::shared_ptr<const Registry>>(&params[0]) : nullptr;
  auto* dataDir = params.size() > 1 ? std::any_cast<std::string>(&params[1]) : nullptr;
  if (!registry || !*registry || !dataDir) {
    log::Error("ROA update without registry and data directory");
    return;
  }
  UpdateROA(**registry, *dataDir);
}

}  // namespace morvane
