// The version queries of the whois service, answered from the history index of the
// branch's first-parent line: --list-versions KEY, --show-version N KEY and
// --diff-versions N:M KEY, versions counted from 1 (the oldest), a deletion counting as one.
#pragma once

#include <string>

#include "whois/query.hpp"
#include "whois/rpsl.hpp"

namespace morvane::whois {

// The answer to a query whose `versions` is set, RIPE-style, banner included.
Outcome AnswerVersions(const RipeQuery& q, std::string& out, size_t cap);

}  // namespace morvane::whois
