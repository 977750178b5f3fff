// The published ROA set: built from every new registry and the filter lists beside it, and
// published as its JSON document, which owns the set (platform/published.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "registry/registry.hpp"
#include "roa/roa.hpp"
#include "server/answer.hpp"

namespace morvane {

// Why the ROA answers are not there yet, as the not-ready answer gives it.
inline constexpr std::string_view kROANotReady =
    "ROA data not available yet: the filter lists have not been read";

// The validators' data of every answer made from `set`: its commit, the filter rules, the data.
DataTag ROATag(const ROA& set);

// The current document and, through its Set, the current set; empty until both filter lists
// have been read once.
std::shared_ptr<const ROAJSON> CurrentROA();
// Makes `doc` (and its set) current; the one it replaces is released off the request path.
void PublishROA(std::shared_ptr<const ROAJSON> doc);

// Compiles a set from `registry` with the filter lists in `dataDir`, renders its answers;
// none when a filter list could not be read.
std::shared_ptr<ROA> BuildROA(const Registry& registry, const std::string& dataDir);
// The document of a set; `Generated` and `Valid` from its CTime.
std::shared_ptr<ROAJSON> MakeROAJSON(std::shared_ptr<const ROA> set);
// Builds and publishes set and document; keeps the current ones on failure.
void UpdateROA(const Registry& registry, const std::string& dataDir);
// The same as a pending load's derived set (server/pending_load.hpp): built beside the load's
// other sets, published with them.
void DeriveROA(std::shared_ptr<const Registry> registry, std::string dataDir);
// The document of the registry being loaded, for the sets derived from it: the one DeriveROA
// builds for it (waited for); the current one when none could be built (a filter list could not
// be read, and the current one is kept) or outside a load.
std::shared_ptr<const ROAJSON> LoadROA();

// The value of valid to serve at `now` (Unix seconds modulo 2^32): extends `valid` by the
// validity period, in one compare-and-swap, when it lies less than 42 seconds ahead.
uint32_t ExtendValid(std::atomic<uint32_t>& valid, uint32_t now);

}  // namespace morvane
