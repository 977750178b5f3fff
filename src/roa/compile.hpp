// ROA compilation: the entries of a registry's route or route6 objects that the filter rules
// permit, with their maximum lengths.
#pragma once

#include <string_view>
#include <vector>

#include "registry/registry.hpp"
#include "roa/roa.hpp"

namespace morvane {

// The entries of the objects of type `tname` ("route" or "route6") under `filters`, for the
// IPv4 or the IPv6 tables as the type says.
std::vector<PrefixROA> CompileROA(const Registry& registry, std::string_view tname,
                                  const std::vector<ROAFilter>& filters);

}  // namespace morvane
