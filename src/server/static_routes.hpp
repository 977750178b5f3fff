// The static page route: every GET path below "/" served from one directory.
#pragma once

#include <string>

#include "platform/http/router.hpp"

namespace morvane {

// Adds the route, logs that static serving is off when `staticPath` is empty, and ends the
// process when the directory is missing or is not a directory.
void InstallStaticRoutes(http::Router& router, const std::string& staticPath);

}  // namespace morvane
