// Decoration: the display value of every attribute (link markup for a value that names a
// related object), the key indexes and the back-links.
#pragma once

#include "registry/registry.hpp"

namespace morvane {

// The finding of a value that names no object of the types its attribute relates to.
inline constexpr std::string_view kDanglingLinkReason = "Link to object that does not exist";

// Sets every Value, fills every key index and records back-links, one type per thread.
void decorate(Registry& registry);

}  // namespace morvane
