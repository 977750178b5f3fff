// ROA compilation: the entries of a registry's route or route6 objects that the filter rules
// permit, with their maximum lengths, and what became of each object.
#pragma once

#include <string_view>
#include <vector>

#include "registry/registry.hpp"
#include "roa/roa.hpp"

namespace morvane {

// The entries of the objects of type `tname` ("route" or "route6") under `filters`, for the
// IPv4 or the IPv6 tables as the type says. With `accounts`, every object of the type is
// accounted for there in the same pass: the range of its entries, or why it gave none.
std::vector<PrefixROA> CompileROA(const Registry& registry, std::string_view tname,
                                  const std::vector<ROAFilter>& filters,
                                  RouteAccounts* accounts = nullptr);

}  // namespace morvane
