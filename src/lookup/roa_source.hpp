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
  // The entries that the BIRD tables hold, which are those that validation uses, of the
  // families in `fresh`.
  std::vector<Vrp> vrps;
  // The entries left out of the BIRD tables, as a JSON array of prefix, maxLength, asn and
  // reason, in the set's order.
  std::shared_ptr<const std::string> excludedJSON;
  RoaCompilation compilation;
  // What the entries of each family (IPv4, IPv6) were made from, by which a later load tells
  // that its entries of the family are the same; and whether `vrps` holds them, which it does
  // unless they are the same as those the caller has.
  std::shared_ptr<const void> families[2];
  bool fresh[2] = {true, true};
};

// The entries of the current ROA set (during a load, the set of the load: LoadROA); none
// before the first set has been built. The entries of a family that was made from `unless`
// (what `families` said before) are left out: the caller has them already.
std::optional<RoaEntries> CurrentRoaEntries(const void* const (&unless)[2]);
inline std::optional<RoaEntries> CurrentRoaEntries() {
  const void* const none[2] = {nullptr, nullptr};
  return CurrentRoaEntries(none);
}

}  // namespace morvane
