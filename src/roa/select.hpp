// The ?asn=, ?prefix= and more-specifics filters of the ROA formats: which entries of a set
// one request asks for. Without any of them a request gets the answer rendered once per set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cidr.hpp"
#include "platform/http/http.hpp"
#include "roa/roa.hpp"

namespace morvane {

struct RoaSelection {
  std::vector<uint32_t> ASNs;   // any of them; none: every origin
  std::vector<IPNet> Prefixes;  // any of them; none: every prefix
  bool MoreSpecifics = false;   // also the entries inside a prefix, not only those covering it
  // The filters in one canonical text, which names the answer in its ETag.
  std::string Key;

  // Whether `e` is selected: its origin is one of ASNs, and its prefix equals or covers one of
  // Prefixes (or, with MoreSpecifics, lies inside one).
  bool Selects(const PrefixROA& e) const;
};

// The request's filters: none when it has none (the prepared answer then), the selection, or
// on a malformed value `error` set and none.
std::optional<RoaSelection> ParseRoaSelection(const http::Request& r, std::string& error);

// The number an entry's origin gives a router: the one the tables write, or for an entry the
// tables leave out for another reason, its origin read the same way; none when it has none.
std::optional<uint32_t> EntryOrigin(const PrefixROA& e);

}  // namespace morvane
