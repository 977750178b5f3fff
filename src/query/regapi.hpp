// The registry query API below /api/registry: its two listeners and the endpoint handlers.
// Each handler takes the published query view once and answers from that snapshot.
#pragma once

#include "platform/http/http.hpp"
#include "server/event_bus.hpp"

namespace morvane {

// "APIEndpoint" listener: adds the /registry routes to the /api sub-router.
void InitRegistryAPI(const EventParams& params);
// "RegistryUpdate" listener: makes and publishes the query view of the new registry, so that
// no request has to make it.
void RegistryAPIUpdate(const EventParams& params);

// The endpoint handlers, installed by InitRegistryAPI and called directly by tests. Path
// variables: type, object, key, attribute.
void regRootHandler(http::ResponseWriter& w, http::Request& r);
void regMetaHandler(http::ResponseWriter& w, http::Request& r);
// /problems[?mnt-by=NAME], repeatable: the load's findings, or those of what the named
// maintainers maintain, compared without regard to ASCII letter case as the look-ups compare.
void regProblemsHandler(http::ResponseWriter& w, http::Request& r);
void regTypeHandler(http::ResponseWriter& w, http::Request& r);
void regObjectHandler(http::ResponseWriter& w, http::Request& r);
void regKeyHandler(http::ResponseWriter& w, http::Request& r);
void regAttributeHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
