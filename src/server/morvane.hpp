// The program entry: start-up, the listening task and the shutdown on SIGINT.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/http/router.hpp"

namespace morvane {

// Loads the registry and starts its refresh task; filled in by the executable so that the
// frame does not depend on the registry module.
using RegistryInitialiser =
    std::function<void(const std::string& regDir, std::chrono::nanoseconds refresh,
                       const std::string& gitPath, bool autoPull, const std::string& branch,
                       std::chrono::nanoseconds gitTimeout, bool incrementalReload)>;

// Sets the logger's level from a word (case-insensitive); an unknown word sets info and logs
// "Failed to set requested log level".
void setLogLevel(const std::string& levelStr);

// The request logger, the /api routes that the "APIEndpoint" listeners add, and the static
// pages of `staticRoot` (none when empty), on the root router.
void InstallRoutes(http::Router& root, const std::string& staticRoot);

// Runs the server until SIGINT; returns the exit status (0), or ends the process earlier with
// status 1 (fatal entry) or 2 (command line).
int Main(int argc, char** argv, const RegistryInitialiser& initialiseRegistry);

}  // namespace morvane
