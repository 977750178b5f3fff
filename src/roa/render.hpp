// The ROA answers as bytes: BIRD 1 and BIRD 2 tables, the filter rules as JSON and the JSON
// document around its "valid" value. Rendered once per compiled set.
#pragma once

#include <string>

#include "roa/roa.hpp"

namespace morvane {

// Fills set.Rendered: the BIRD header and tables, the filter lists. Entries that BIRD would
// reject (their Exclusion, judged at compilation) are left out of the tables and logged once.
void RenderROA(ROA& set);

// The document's bytes before and after the value of "valid".
void RenderDocument(const ROA& set, const ROAMetaData& meta, std::string& head, std::string& tail);

}  // namespace morvane
