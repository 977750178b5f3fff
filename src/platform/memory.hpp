// Handing freed heap memory back to the system, so that the resident size follows what the
// process holds rather than the most it ever held.
#pragma once

#include <cstdint>

namespace morvane {

// Returns the free pages of every malloc arena to the system. Takes a few milliseconds on a
// large heap, with each arena locked in turn: for after a load or a burst, not per request.
void ReleaseFreedMemory();

// The resident set size of the process in bytes (/proc/self/statm); 0 when it cannot be read.
uint64_t ResidentBytes();

}  // namespace morvane
