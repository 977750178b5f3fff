// Route origin validation as RFC 6811 defines it: a route (prefix, origin AS) is "not found"
// when no ROA entry's prefix covers it, "valid" when a covering entry has the route's origin
// and a maximum length of at least the route's length, and "invalid" otherwise, either
// because no covering entry names the origin ("origin") or because those that do allow only
// shorter prefixes ("length"). An entry for AS 0 covers but never matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lookup/prefix_tree.hpp"

namespace morvane {

struct Vrp {
  IPNet net;
  uint8_t maxLen = 0;
  uint32_t asn = 0;
};

enum class RoaState { NotFound, Valid, Invalid };
enum class RoaReason { None, Origin, Length };

struct RoaValidity {
  RoaState state = RoaState::NotFound;
  RoaReason reason = RoaReason::None;
  std::vector<Vrp> covering;  // most specific first
};

std::string_view RoaStateText(RoaState s);    // "valid", "invalid", "not-found"
std::string_view RoaReasonText(RoaReason r);  // "origin", "length", ""

class VrpTable {
 public:
  // Entries whose maximum length lies outside the prefix length and the address width are
  // left out, as the BIRD tables leave them out.
  void Build(std::vector<Vrp> vrps);
  RoaValidity Validate(const IPNet& route, uint32_t origin) const;
  size_t Size() const { return vrps_.size(); }

 private:
  std::vector<Vrp> vrps_;
  PrefixTree<uint32_t> v4_{4}, v6_{6};
};

}  // namespace morvane
