// The look-up endpoints below /api, in JSON: objects for an address or prefix with their less
// and more specific neighbours, routes by origin, set members, the sets that name an object,
// the objects that refer to one with the attributes that do, the ROA validity of a route and
// the ROA entries left out of the BIRD tables.
#pragma once

#include <optional>
#include <string_view>

#include "platform/cidr.hpp"
#include "platform/http/http.hpp"
#include "server/answer.hpp"
#include "server/event_bus.hpp"

namespace morvane {

class LookupEngine;

// The tag that names an answer made from `e` for its validators: the registry commit and the
// ROA compilation the engine pairs, so every server on the same two gives the same ETag.
DataTag LookupTag(const LookupEngine& e);

// A prefix from an address and an optional length given as two path segments: an address alone
// is the prefix of its full length. None when either is malformed.
std::optional<IPNet> PrefixFromSegments(std::string_view ip, std::string_view len);

// The not-ready answer of an endpoint that needs the engine, before the first load.
void LookupNotReady(http::ResponseWriter& w);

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
