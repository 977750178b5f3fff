// Where the RTR state gets its data: the current ROA set (during a load, the load's),
// reduced to what a router accepts. The one place that reads the ROA module: LoadROA, and the
// entries' values and exclusions as compilation parsed and judged them.
#pragma once

#include <optional>
#include <vector>

#include "rtr/history.hpp"

namespace morvane::rtr {

// The distinct triples of the ROA set (LoadROA), sorted, without the entries that a router
// refuses (the ones the BIRD tables leave out); none before the first set is published.
std::optional<std::vector<Triple>> RouterTriples();

}  // namespace morvane::rtr
