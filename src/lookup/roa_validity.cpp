/*
 * Judges a route against a list of entries kept in one vector, with a prefix tree per address
 * family that stores positions in that vector. Build replaces the whole table and finishes both
 * trees; Validate then looks up the covering entries in the tree of the route's family.
 */
#include "lookup/roa_validity.hpp"

namespace morvane {

std::string_view RoaStateText(RoaState s) {
  switch (s) {
    case RoaState::Valid:
      return "valid";
    case RoaState::Invalid:
      return "invalid";
    case RoaState::NotFound:
      break;
  }
  return "not-found";
}

std::string_view RoaReasonText(RoaReason r) {
  switch (r) {
    case RoaReason::Origin:
      return "origin";
    case RoaReason::Length:
      return "length";
    case RoaReason::None:
      break;
  }
  return "";
}

void VrpTable::Build(std::vector<Vrp> vrps) {
  vrps_.clear();
  for (auto& v : vrps) {
    if (v.maxLen < v.net.Bits || v.maxLen > v.net.Addr.Width()) continue;
    vrps_.push_back(v);
  }
  v4_ = PrefixTree<uint32_t>(4);
  v6_ = PrefixTree<uint32_t>(6);
  // The id is the index after filtering, so vrps_ must keep its order from here on.
  for (size_t i = 0; i < vrps_.size(); ++i)
    (vrps_[i].net.Addr.Family == 4 ? v4_ : v6_).Add(vrps_[i].net, static_cast<uint32_t>(i));
  v4_.Finish();
  v6_.Finish();
}

RoaValidity VrpTable::Validate(const IPNet& route, uint32_t origin) const {
  RoaValidity out;
  const PrefixTree<uint32_t>& tree = route.Addr.Family == 4 ? v4_ : v6_;
  bool originSeen = false;
  for (const auto* e : tree.Covering(route, true)) {
    const Vrp& v = vrps_[e->id];
    out.covering.push_back(v);
    if (v.asn == 0 || v.asn != origin) continue;
    originSeen = true;
    if (route.Bits <= v.maxLen) out.state = RoaState::Valid;
  }
  if (out.covering.empty() || out.state == RoaState::Valid) return out;
  out.state = RoaState::Invalid;
  out.reason = originSeen ? RoaReason::Length : RoaReason::Origin;
  return out;
}

}  // namespace morvane
