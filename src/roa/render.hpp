// The ROA answers as bytes: BIRD 1 and BIRD 2 tables, the filter rules as JSON, the route
// objects without entries and the JSON document around its "valid" value. Rendered once per
// compiled set.
#pragma once

#include <string>

#include "roa/roa.hpp"

namespace morvane {

// Fills the BIRD tables of a family. Entries that BIRD would reject (their Exclusion, judged at
// compilation) are left out of the tables and logged once.
void RenderBirdLines(ROAFamily& family);
// Fills set.Rendered: the BIRD header, the filter lists, the rejected routes.
void RenderROA(ROA& set);
// The header of the BIRD tables, which names the set's compilation time and commit.
std::string BirdHeader(const ROA& set);

// One line of a BIRD table: `keyword` ("roa " or "route "), prefix, maximum length, origin.
void AppendBirdLine(std::string& out, const char* keyword, const PrefixROA& e);
// One entry of the JSON document: {"prefix":..,"maxLength":..,"asn":..}.
void AppendDocumentEntry(std::string& out, const PrefixROA& e);

// The document's bytes before the value of "valid", which name the load.
void RenderDocumentHead(const ROAMetaData& meta, std::string& head);
// The document's bytes before and after the value of "valid".
void RenderDocument(const ROA& set, const ROAMetaData& meta, std::string& head, std::string& tail);

}  // namespace morvane
