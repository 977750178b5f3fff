// Route-origin authorisations: compilation on every registry load and the /api/roa endpoints
// (the JSON document, BIRD tables, the filter rules, what became of each route object; the
// other formats in roa/formatapi.hpp).
#pragma once

#include "platform/http/http.hpp"
#include "roa/roa.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// The heads of the document's prepared answers (ROAHeads), for the paths of the /roa routes;
// once its Set is there.
void PrepareROAHeads(ROAJSON& doc);

// "APIEndpoint" listener: adds the /roa routes to the /api sub-router.
void InitROAAPI(const EventParams& params);
// "RegistryUpdate" listener: compiles and publishes the ROA set of the new registry.
void ROAUpdate(const EventParams& params);

// The endpoint handlers, exposed for tests. Path variables: ipv, birdv; type, name.
void roaFilterHandler(http::ResponseWriter& w, http::Request& r);
void roaJSONHandler(http::ResponseWriter& w, http::Request& r);
void roaBirdHandler(http::ResponseWriter& w, http::Request& r);
// The entries of one route or route6 object, or why it has none; 404 for no such object.
void roaRoutesHandler(http::ResponseWriter& w, http::Request& r);
// Every route and route6 object without entries, with its reason.
void roaRejectedHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
