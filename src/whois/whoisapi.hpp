// The whois service's place in the program: the /api/whois endpoint (the same queries over
// HTTP) and the TCP service started from --WhoisAddress.
#pragma once

#include "platform/http/http.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// "APIEndpoint" listener: adds /whois to the /api sub-router.
void InitWhoisAPI(const EventParams& params);
// "ServerStart" listener: starts the TCP service when --WhoisAddress is not empty; a failure
// to listen ends the process, as for the HTTP server.
void StartWhois(const EventParams& params);
// "ServerShutdown" listener: stops the TCP service.
void StopWhois(const EventParams& params);

// GET /api/whois?q=QUERY: 200 with the answer, 404 when nothing was found, 400 for a
// malformed query or an answer cut at the cap, as text/plain; long answers are streamed.
void whoisHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
