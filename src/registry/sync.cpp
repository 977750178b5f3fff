#include "registry/sync.hpp"

namespace morvane {

// Placeholder until the loader lands: start-up goes on with no registry.
void InitialiseRegistryData(const std::string&, std::chrono::nanoseconds, const std::string&, bool,
                            const std::string&) {}

}  // namespace morvane
