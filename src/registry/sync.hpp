// Loading the registry from its working copy and keeping it current with git.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

// Builds a complete registry from the data directory `path` without announcing or publishing
// it. Tests and benchmarks use it directly.
std::shared_ptr<Registry> LoadRegistry(const std::string& path, const std::string& commit);

// Builds a new registry, fires "RegistryUpdate" with it and `path`, then publishes it.
void reloadRegistry(const std::string& path, const std::string& commit);

// Reads one object file: its attributes in file order, texts stored in `arena`. A file that
// cannot be opened is logged and gives no attributes.
std::vector<RegAttribute> loadAttributes(const std::string& path, Arena& arena);
// The attributes of the object file bytes `bytes`; `path` names the file in log entries.
std::vector<RegAttribute> parseAttributes(std::string_view bytes, std::string_view path,
                                          Arena& arena);

// Start-up checks, the first load and the refresh task. Ends the process on a failed check.
void InitialiseRegistryData(const std::string& regDir, std::chrono::nanoseconds refresh,
                            const std::string& gitPath, bool autoPull, const std::string& branch);

}  // namespace morvane
