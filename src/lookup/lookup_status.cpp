/*
 * Reports the registry commit beside the commit and generation time of the ROA set in use, as a
 * status source tied to pairsEarlierRoa.
 */
#include "lookup/lookup_status.hpp"

#include "lookup/engine.hpp"
#include "server/status.hpp"

namespace morvane {

namespace {

bool pairsEarlierRoa() {
  auto e = CurrentLookup();
  return e && e->RoaFromEarlierLoad();
}

// Without an engine or a ROA source the answer is an empty object.
void lookupStatus(json::Writer& j) {
  auto e = CurrentLookup();
  j.BeginObject();
  if (e && e->RoaSource()) {
    j.Key("registry_commit");
    j.String(e->Reg().Commit);
    j.Key("roa_commit");
    j.String(e->RoaSource()->commit);
    j.Key("roa_generated");
    j.Time(e->RoaSource()->generated);
  }
  j.EndObject();
}

}  // namespace

void AddLookupStatus() {
  AddStatusSource({.name = "lookup",
                   .status = lookupStatus,
                   .metrics = {},
                   .ready = {},
                   .shown = pairsEarlierRoa});
}

}  // namespace morvane
