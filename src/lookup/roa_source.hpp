// Where the look-up engine takes its ROA entries from: the published ROA set. The only part
// of the engine that knows the ROA module.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lookup/roa_validity.hpp"

namespace morvane {

struct RoaEntries {
  // The entries that the BIRD tables hold, which are those that validation uses.
  std::vector<Vrp> vrps;
  // The entries left out of the BIRD tables, as a JSON array of prefix, maxLength, asn and
  // reason, in the set's order.
  std::shared_ptr<const std::string> excludedJSON;
};

// The entries of the current ROA set; none before the first set has been published.
std::optional<RoaEntries> CurrentRoaEntries();

}  // namespace morvane
