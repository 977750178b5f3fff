// What changed in one object between two versions: the attributes removed and added, as the
// difference of the two multisets of (key, raw value) pairs, each side in its file order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

struct AttributeDiff {
  std::vector<const RegAttribute*> removed;  // in the old file's order
  std::vector<const RegAttribute*> added;    // in the new file's order
  bool Empty() const { return removed.empty() && added.empty(); }
};

AttributeDiff DiffAttributes(std::span<const RegAttribute> old, std::span<const RegAttribute> now);

// Whether one of the object's mnt-by values (white space around it ignored) is one of `mnts`.
bool MaintainedBy(std::span<const RegAttribute> attributes, const std::vector<std::string>& mnts);

}  // namespace morvane
