// RDAP below /rdap/ (RFC 7480, 9082, 9083): look-ups of IP networks, AS numbers, domains, name
// servers and entities, their searches, the help answer and the bootstrap files (RFC 9224)
// that point a client at this registry. Answers are application/rdap+json with the CORS
// header, through the API's answer path (validators, gzip); errors are RDAP error objects.
#pragma once

#include "platform/http/http.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// "RootEndpoint" listener: adds /rdap/... to the root router, after /api.
void InitRDAP(const EventParams& params);

// The handlers, exposed for tests. Path variables: address, length, number, name, handle, file.
void rdapIpHandler(http::ResponseWriter& w, http::Request& r);
void rdapAutnumHandler(http::ResponseWriter& w, http::Request& r);
void rdapDomainHandler(http::ResponseWriter& w, http::Request& r);
void rdapNameServerHandler(http::ResponseWriter& w, http::Request& r);
void rdapEntityHandler(http::ResponseWriter& w, http::Request& r);
void rdapHelpHandler(http::ResponseWriter& w, http::Request& r);
void rdapDomainsHandler(http::ResponseWriter& w, http::Request& r);
void rdapNameServersHandler(http::ResponseWriter& w, http::Request& r);
void rdapEntitiesHandler(http::ResponseWriter& w, http::Request& r);
void rdapBootstrapHandler(http::ResponseWriter& w, http::Request& r);
// Any other path below /rdap/: 400, as for a query that is not one.
void rdapUnknownHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
