// Where the look-up engine takes its ROA entries from: the published ROA set. The only part
// of the engine that knows the ROA module.
#pragma once

#include <optional>
#include <vector>

#include "lookup/roa_validity.hpp"

namespace morvane {

// The entries of the current ROA set with a prefix (without host bits) and an origin that
// parse; none before the first set has been published.
std::optional<std::vector<Vrp>> CurrentVrps();

}  // namespace morvane
