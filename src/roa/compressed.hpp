// The gzip copies of the ROA answers and the digest of the filter rules that names them,
// made once per compiled set beside the plain answers.
#pragma once

#include "roa/roa.hpp"

namespace morvane {

// Fills the gzip segments of a family's BIRD tables and their sealed copies; after
// RenderBirdLines.
void CompressBirdTables(ROAFamily& family);
// Fills the *Gz segments of set.Rendered, its sealed copies and set.FilterDigest; after
// RenderROA.
void CompressROA(ROA& set);
// Fills doc.HeadGz, doc.TailGz and doc.TailSealed; after the document is rendered.
void CompressDocument(ROAJSON& doc);

}  // namespace morvane
