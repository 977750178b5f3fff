/*
 * Serves the ROA answers over HTTP and hands each new registry to the compilation. A handler takes
 * one snapshot of the document with CurrentROA and uses it to the end, so a set published
 * meanwhile cannot mix with it in one answer. Answers for a whole set are written from prepared
 * bytes, with heads that PrepareROAHeads must have filled first; the account of a single route
 * object is rendered on request. The check for an unchanged copy comes before the body is put
 * together.
 */
#include "roa/roaapi.hpp"

#include <charconv>
#include <chrono>
#include <span>
#include <string>

#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "roa/current.hpp"
#include "roa/formatapi.hpp"
#include "roa/routes.hpp"
#include "server/answer.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

struct Families {
  bool v4, v6;
};

// Looks for the digits anywhere in the text: "46" and "64" both select the two families, and a
// text with neither digit selects none.
Families selectFamilies(std::string_view ipv) {
  return {ipv.find('4') != std::string_view::npos, ipv.find('6') != std::string_view::npos};
}

// Before the first set an empty answer would read as "no route is authorised".
void notReady(http::ResponseWriter& w) {
  WriteNotReady(w, kROANotReady);
}

DataTag tagOf(const ROA& set) {
  return ROATag(set);
}

// Where InitROAAPI puts its routes, below the API's /api.
constexpr std::string_view kPrefix = "/api/roa";
constexpr PreparedHeads::Field kTextFields[] = {{"Content-Type", "text/plain"},
                                                {"Access-Control-Allow-Origin", "*"}};
constexpr PreparedHeads::Field kCSVFields[] = {{"Content-Type", "text/csv; charset=utf-8"},
                                               {"Access-Control-Allow-Origin", "*"}};
// The {ipv} of the prepared heads, by familiesAt; none selected has no path of its own.
constexpr std::string_view kFamilies[4] = {"", "4", "6", "46"};

// IPv4 counts 1 and IPv6 counts 2, so none, "4", "6" and "46" give 0, 1, 2 and 3. kFamilies, the
// Filter and Bird heads and FiltersGz are all indexed in this order, which has to change in all of
// them together.
int familiesAt(Families f) {
  return (f.v4 ? 1 : 0) | (f.v6 ? 2 : 0);
}

// Heads for the route at `path`; with an empty `path`, heads of the generic way alone.
PreparedHeads headsOf(const DataTag& tag, std::string_view path,
                      std::span<const PreparedHeads::Field> fields) {
  // A path is given relative to kPrefix, so "/json" becomes "/api/roa/json".
  return PreparedHeads(tag, path.empty() ? std::string() : std::string(kPrefix).append(path), {},
                       fields);
}

}  // namespace

void PrepareROAHeads(ROAJSON& doc) {
  // Set must not be null here. Its one tag goes into every head, so all these answers change their
  // tag together when the set does.
  const DataTag tag = tagOf(*doc.Set);
  ROAHeads& h = doc.Heads;
  h.JSON = headsOf(tag, "/json", kJSONFields);
  h.Rejected = headsOf(tag, "/rejected", kJSONFields);
  h.RpkiClient = headsOf(tag, "/rpki-client.json", kJSONFields);
  h.OpenBGPD = headsOf(tag, "/openbgpd", kTextFields);
  h.CSV = headsOf(tag, "/csv", kCSVFields);
  h.Slurm = headsOf(tag, "/slurm", kJSONFields);
  for (int i = 0; i < 4; ++i) {
    const std::string families(kFamilies[i]);
    // Index 0 gives an empty path rather than a bare "/filter/", which headsOf turns into heads
    // without a path of their own. Index 3 gives "/filter/46"; a request for "/filter/64" selects
    // the same heads, but under a path that is not theirs.
    auto at = [&](std::string_view route) {
      return i == 0 ? std::string() : std::string(route) + families;
    };
    h.Filter[i] = headsOf(tag, at("/filter/"), kJSONFields);
    h.Bird[0][i] = headsOf(tag, at("/bird/1/"), kTextFields);
    h.Bird[1][i] = headsOf(tag, at("/bird/2/"), kTextFields);
  }
}

void roaFilterHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  Families f = selectFamilies(r.Var("ipv"));
  const PreparedHeads& heads = doc->Heads.Filter[familiesAt(f)];
  if (AnswerNotModified(w, r, heads)) return;
  const ROARendered& rendered = doc->Set->Rendered;
  // The part only refers to bytes inside the document, so the document that owns them is passed
  // along.
  WritePrepared(w, r, doc, heads,
                {{rendered.Filters.Select(f.v4, f.v6),
                  &rendered.FiltersGz[(f.v4 ? 1 : 0) | (f.v6 ? 2 : 0)]}});
}

void roaJSONHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  // Comes before the tag check because the heads used there belong to the whole document, not to a
  // selection from it.
  if (AnswerSelectedDocument(w, r, doc)) return;
  // The tag stays while the set does, although valid may move: the copy a client holds
  // describes the same authorisations.
  if (AnswerNotModified(w, r, doc->Heads.JSON)) return;
  auto now = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  uint32_t valid = ExtendValid(doc->MetaData.Valid, now);
  // A 32-bit value has at most ten digits, so the buffer always suffices and the conversion cannot
  // fail.
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, valid);
  // Three parts make one JSON text: the head ends after "valid":, the digits follow, and the tail
  // continues with the closing brace and the roas. Only the digits are made per request, and they
  // alone have no gzip copy.
  WritePrepared(w, r, doc, doc->Heads.JSON,
                {{doc->Head, &doc->HeadGz},
                 {std::string_view(buf, static_cast<size_t>(end - buf))},
                 {doc->Tail, &doc->TailGz, doc->TailSealed.At(0)}});
}

void roaBirdHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  // Any value other than "2" selects BIRD 1.
  const int form = r.Var("birdv") == "2" ? 1 : 0;
  Families f = selectFamilies(r.Var("ipv"));
  // The keyword has to match the form, as it begins each line of the table. A selection is
  // answered here, before the heads of the full tables are consulted.
  if (AnswerSelectedBird(w, r, doc, form == 1 ? "route " : "roa ", f.v4, f.v6)) return;
  const PreparedHeads& heads = doc->Heads.Bird[form][familiesAt(f)];
  if (AnswerNotModified(w, r, heads)) return;
  const ROARendered& rendered = doc->Set->Rendered;
  const ROAFamily &v4 = *doc->Set->Families[0], &v6 = *doc->Set->Families[1];
  // Goes with the empty text of a family that was not asked for, so that the answer is always made
  // of the same three parts.
  static const gzip::Segment none;
  // The order is fixed as header, IPv4, IPv6, however the path orders its digits. For a sealed
  // table the text in Bird[form] is not the source of the lines; the sealed part passed beside it
  // is.
  WritePrepared(w, r, doc, heads,
                {{rendered.BirdHeader, &rendered.BirdHeaderGz},
                 {f.v4 ? std::string_view(v4.Bird[form]) : std::string_view(),
                  f.v4 ? &v4.BirdGz[form] : &none, f.v4 ? v4.Sealed.At(form) : nullptr},
                 {f.v6 ? std::string_view(v6.Bird[form]) : std::string_view(),
                  f.v6 ? &v6.BirdGz[form] : &none, f.v6 ? v6.Sealed.At(form) : nullptr}});
}

void roaRoutesHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  const ROA& set = *doc->Set;
  const std::string_view type = r.Var("type");
  const RouteAccounts* routes = RoutesOf(set, type);
  const RouteAccount* account = routes ? routes->Find(r.Var("name")) : nullptr;
  // An unknown type and an unknown name both end here. This precedes the tag check, so a client
  // holding the current tag still gets a 404 for an object the set does not have, not a
  // confirmation of its copy.
  if (!account) return http::Error(w, "no such route object", 404);
  // The type and name vary by request, so there are no prepared heads and the tag is taken from
  // the set itself.
  if (AnswerNotModified(w, r, tagOf(set))) return;
  auto out = std::make_shared<std::string>();
  AppendRouteAccount(*out, set, type, *account);
  ResponseJSON(w, r, std::move(out));
}

void roaRejectedHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const ROAJSON> doc = CurrentROA();
  if (!doc) return notReady(w);
  if (AnswerNotModified(w, r, doc->Heads.Rejected)) return;
  const ROARendered& rendered = doc->Set->Rendered;
  WritePrepared(w, r, doc, doc->Heads.Rejected,
                {{rendered.Rejected, &rendered.RejectedGz, rendered.RejectedSealed()}});
}

void InitROAAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "ROA API", params);
  if (!args) return;
  auto [api] = *args;
  // The paths below must stay those that PrepareROAHeads builds from kPrefix; otherwise the heads
  // would be prepared for paths nobody asks for.
  http::Router& roa = api->PathPrefix("/roa").Methods({"GET"}).Subrouter();
  roa.HandleFunc("/filter/{ipv}", roaFilterHandler).Methods({"GET"});
  roa.HandleFunc("/json", roaJSONHandler).Methods({"GET"});
  roa.HandleFunc("/bird/{birdv}/{ipv}", roaBirdHandler).Methods({"GET"});
  roa.HandleFunc("/routes/{type}/{name}", roaRoutesHandler).Methods({"GET"});
  roa.HandleFunc("/rejected", roaRejectedHandler).Methods({"GET"});
  roa.HandleFunc("/openbgpd", roaOpenBGPDHandler).Methods({"GET"});
  roa.HandleFunc("/csv", roaCSVHandler).Methods({"GET"});
  roa.HandleFunc("/rpki-client.json", roaRpkiClientHandler).Methods({"GET"});
  roa.HandleFunc("/slurm", roaSlurmHandler).Methods({"GET"});
  log::Info("ROA API installed");
}

// Only unpacks the event; without a registry and a data directory in its arguments nothing is
// derived.
void ROAUpdate(const EventParams& params) {
  auto args =
      EventArgs<std::shared_ptr<const Registry>, std::string>("RegistryUpdate", "ROA", params);
  if (!args) return;
  auto [registry, dataDir] = *args;
  DeriveROA(registry, dataDir);
}

}  // namespace morvane
