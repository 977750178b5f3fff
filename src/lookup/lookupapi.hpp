// The look-up endpoints below /api, in JSON: objects for an address or prefix with their less
// and more specific neighbours, routes by origin, set members, the sets that name an object,
// the objects that refer to one with the attributes that do, the ROA validity of a route and
// the ROA entries left out of the BIRD tables.
#pragma once

#include "platform/http/http.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// "APIEndpoint" listener: adds /lookup/... and /roa/validity/... to the /api sub-router.
void InitLookupAPI(const EventParams& params);

// The endpoint handlers, exposed for tests. Path variables: ip, len, asn, set, name.
void lookupAddressHandler(http::ResponseWriter& w, http::Request& r);
void lookupOriginHandler(http::ResponseWriter& w, http::Request& r);
void lookupMembersHandler(http::ResponseWriter& w, http::Request& r);
void lookupSetsHandler(http::ResponseWriter& w, http::Request& r);
void lookupReferencesHandler(http::ResponseWriter& w, http::Request& r);
void roaValidityHandler(http::ResponseWriter& w, http::Request& r);
void roaExcludedHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
