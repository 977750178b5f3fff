// The look-up engine's part of /api/status: which registry commit and which ROA compilation it
// pairs, shown while the two are of different loads (the ROA set kept from an earlier one).
#pragma once

namespace morvane {

// Adds the "lookup" status source.
void AddLookupStatus();

}  // namespace morvane
