#include "registry/registry.hpp"

namespace morvane {
// Filled in by the registry module.
}  // namespace morvane
