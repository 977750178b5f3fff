// The ROA set in the formats of routers and tools beside BIRD: OpenBGPD's roa-set, CSV, the
// rpki-client JSON shape and SLURM (RFC 8416) assertions. Each carries the entries of the BIRD
// tables, no others, with the prefix and origin as a router takes them; rendered once per set,
// and for a request's filters (roa/select.hpp) per request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "roa/roa.hpp"
#include "roa/select.hpp"

namespace morvane {

// The trust anchor that the CSV and rpki-client formats name for every entry.
inline constexpr std::string_view kTrustAnchor = "KYVO";

enum class RoaFormat : uint8_t { OpenBGPD, CSV, RpkiClient, Slurm };

// The whole answer of `format` for the entries `sel` selects (every entry with none), except
// for RpkiClient: its part from "roas" on, each entry expiring at `expires`, after a metadata
// block made per request (RpkiClientMetadata). `count`, when given, is set to the number of
// entries written.
std::string RenderFormat(RoaFormat format, const ROA& set, const RoaSelection* sel,
                         uint32_t expires = 0, uint64_t* count = nullptr);

// Fills set.Rendered.Formats (OpenBGPD, CSV and SLURM) and their gzip segments; after RenderROA.
void RenderFormats(ROA& set);

// The rpki-client entries of the whole set, expiring at `expires`, and their gzip segment.
std::shared_ptr<const RpkiClientRoas> MakeRpkiClientRoas(const ROA& set, uint32_t expires);

// The rpki-client document's metadata up to "roas": {"metadata":{...},
// `confirmed` is the Unix time the set was last known to be current (ConfirmedAt).
std::string RpkiClientMetadata(const ROA& set, int64_t confirmed, uint64_t entries);

// When the set was last known to be the registry's current one: its compilation, or the end of
// the last successful refresh since, while the registry is still the one it was compiled from.
int64_t ConfirmedAt(const ROA& set);

// The entries of the JSON document (all of them, as /api/roa/json) and of one BIRD table form
// (`keyword` "roa " or "route ") that `sel` selects, as the unfiltered answers write them.
std::string SelectedDocumentEntries(const ROA& set, const RoaSelection& sel, uint64_t& count);
std::string SelectedBirdLines(const ROA& set, const RoaSelection& sel, const char* keyword, bool v4,
                              bool v6);

}  // namespace morvane
