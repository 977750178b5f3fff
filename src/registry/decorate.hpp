// Decoration: the display value of every attribute (link markup for a value that names a
// related object), the key indexes and the back-links.
#pragma once

#include "registry/registry.hpp"

namespace morvane {

// Sets every Value, fills every key index and records back-links, one type per thread.
void decorate(Registry& registry);

}  // namespace morvane
