// Where the look-up engine takes its ROA entries from: the ROA set of the load (LoadROA). The only
// part of the engine that knows the ROA module.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lookup/roa_validity.hpp"
#include "platform/timetext.hpp"

namespace morvane {

// Which ROA compilation entries come from: the registry commit it was compiled from (an
// earlier one than the registry's when a filter list could not be read and the set was kept),
// the digest of its filter rules and when it was made.
struct RoaCompilation {
  std::string commit;
  uint64_t filterDigest = 0;
  uint64_t dataDigest = 0;  // of the registry data, which names it when the commit is empty
  WallTime generated;
};

struct RoaEntries {
  // The entries that the BIRD tables hold, which are those that validation uses.
  std::vector<Vrp> vrps;
  // The entries left out of the BIRD tables, as a JSON array of prefix, maxLength, asn and
  // reason, in the set's order.
  std::shared_ptr<const std::string> excludedJSON;
  RoaCompilation compilation;
  // The ROA set they were made from, by which a later load tells that its set is the same.
  std::shared_ptr<const void> set;
};

// The entries of the current ROA set (during a load, the set of the load: LoadROA); none
// before the first set has been built. When that set is `unless`, only the set and its
// compilation: the caller has its entries already.
std::optional<RoaEntries> CurrentRoaEntries(const void* unless = nullptr);

}  // namespace morvane
