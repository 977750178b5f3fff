// The handlers of the /api/registry routes. Each takes the current registry once and answers
// from that snapshot; InitRegistryAPI installs them, tests call them directly.
#pragma once

#include "platform/http/http.hpp"

namespace morvane {

void regRootHandler(http::ResponseWriter& w, http::Request& r);
void regMetaHandler(http::ResponseWriter& w, http::Request& r);
void regTypeHandler(http::ResponseWriter& w, http::Request& r);
void regObjectHandler(http::ResponseWriter& w, http::Request& r);
void regKeyHandler(http::ResponseWriter& w, http::Request& r);
void regAttributeHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
