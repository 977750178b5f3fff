// The account of every route and route6 object of a compiled set: the entries it gave, or why
// it gave none, as the JSON of /api/roa/routes and /api/roa/rejected.
#pragma once

#include <string>
#include <string_view>

#include "roa/roa.hpp"

namespace morvane {

// The accounts of type `tname` ("route" or "route6") in `set`; none for any other type.
const RouteAccounts* RoutesOf(const ROA& set, std::string_view tname);

// The reason an object of type `tname` with outcome `o` gave no entry; null for Entries.
const char* RouteReason(RouteOutcome o, std::string_view tname);

// One object's answer: its path, and its entries (each with whether the BIRD tables carry it,
// and why not) or the reason for none, with the governing rule or the parser's error.
void AppendRouteAccount(std::string& out, const ROA& set, std::string_view tname,
                        const RouteAccount& a);

// The JSON array of every object without entries, route objects first, each type by name.
std::string RenderRejected(const ROA& set);

}  // namespace morvane
