// Publication of the root zone and the /api/dns endpoint.
#include "dns/dnsapi.hpp"

#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "platform/published.hpp"
#include "registry/registry.hpp"
#include "server/answer.hpp"
#include "server/load_status.hpp"
#include "server/pending_load.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

// Constructed on the first call, so it is ready however early another file's static initialisation
// asks for it.
Published<RootZone>& rootZone() {
  static Published<RootZone> zone;
  return zone;
}

// The zone of the load in progress, while it is being built and until it is published.
LoadResult<std::shared_ptr<const RootZone>> loadZone;

// Exactly one value, and exactly "bind"; anything else is answered as JSON.
bool isBind(const std::vector<std::string>& format) {
  // A repeated value does not count: "format=bind&format=bind" gives two entries and therefore
  // JSON.
  return format.size() == 1 && format[0] == "bind";
}
}  // namespace

std::shared_ptr<const RootZone> CurrentDNSRootZone() {
  return rootZone().load();
}

std::shared_ptr<const RootZone> LoadDNSRootZone() {
  return loadZone.Get(CurrentDNSRootZone);
}

void PublishDNSRootZone(std::shared_ptr<const RootZone> zone) {
  rootZone().publish(std::move(zone));
}

void DNSUpdate(const EventParams& params) {
  auto args = EventArgs<std::shared_ptr<const Registry>>("RegistryUpdate", "DNS", params);
  if (!args) return;
  std::shared_ptr<const Registry> registry = std::get<0>(*args);
  // After an incremental reload, built from the current zone.
  std::shared_ptr<const RootZone> previous = registry->Delta ? CurrentDNSRootZone() : nullptr;
  // Both pointers are captured by value, so the registry and the earlier zone outlive this call
  // for as long as the build needs them.
  loadZone.Keep(Derive<std::shared_ptr<const RootZone>>(
      [registry, previous] {
        // An earlier zone built from some other registry does no harm: BuildRootZone compares its
        // source with the delta's base and fills the records anew when they differ.
        std::shared_ptr<const RootZone> zone = BuildRootZone(registry, previous.get());
        if (zone) NoteDerivedSize("records", zone->zone.Records.size());
        return zone;
      },
      [](const std::shared_ptr<const RootZone>& zone) {
        loadZone.Forget();
        PublishDNSRootZone(zone);
      }));
}

void dnsRZoneHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const RootZone> zone = CurrentDNSRootZone();
  const bool bind = !r.rawQuery.empty() && isBind(r.QueryValues("format"));
  // With no zone yet, BIND gets its header fields and an empty body, and JSON is given a null
  // text.
  if (!zone) {
    if (bind) return WriteBindAnswer(w, nullptr);
    return ResponseJSON(w, r, std::shared_ptr<const std::string>());
  }
  // Heads and body come from the one pointer taken above, so a zone published in the middle of a
  // request cannot pair new validators with old text.
  const PreparedHeads& heads = bind ? zone->bindHeads : zone->jsonHeads;
  if (AnswerNotModified(w, r, heads)) return;
  if (bind)
    return WritePrepared(w, r, zone, heads, {{*zone->bind, &zone->bindGz, zone->sealed.At(1)}});
  // The index follows the order in which the builder seals the parts: 0 is JSON, 1 is BIND.
  WritePrepared(w, r, zone, heads, {{*zone->json, &zone->jsonGz, zone->sealed.At(0)}});
}

void InitDNSAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "DNS API", params);
  if (!args) return;
  auto [router] = *args;
  http::Router& s = router->PathPrefix("/dns").Methods({"GET"}).Subrouter();
  // Together with the prefixes this must spell kRootZonePath, for which the builder prepares the
  // heads.
  s.HandleFunc("/root-zone", dnsRZoneHandler);
  log::Info("DNS API installed");
}

}  // namespace morvane
