// Where the RTR state gets its data: the current ROA set (during a load, the load's),
// reduced to what a router accepts. The one place that reads the ROA module: LoadROA, and the
// entries' values and exclusions as compilation parsed and judged them.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "rtr/history.hpp"

namespace morvane::rtr {

// The distinct triples of the ROA set (LoadROA), sorted, without the entries that a router
// refuses (the ones the BIRD tables leave out); none before the first set is published.
// What a set's triples are taken from: the lists of its two families of entries, which a set of
// an incremental reload that changed no route or route6 object shares with the set before it.
struct TriplesSource {
  std::shared_ptr<const void> families[2];
  bool operator==(const TriplesSource&) const = default;
};
// `since`, when given, names what the triples were last taken from: none as well when they
// would be taken from the same again; it is set to what they are taken from now.
std::optional<std::vector<Triple>> RouterTriples(TriplesSource* since = nullptr);

}  // namespace morvane::rtr
