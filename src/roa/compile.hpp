// The ROA set: filter rules and route-origin authorisations compiled from the registry's route
// and route6 objects, its JSON document, and their publication after every registry load.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/published.hpp"
#include "platform/timetext.hpp"
#include "registry/registry.hpp"
#include "roa/filter.hpp"

namespace morvane {

// Hours for which a document stays valid; applied as seconds everywhere.
inline constexpr uint32_t ROA_JSON_VALIDITY_PERIOD = 168;
inline constexpr uint32_t kValiditySeconds = ROA_JSON_VALIDITY_PERIOD * 3600;

struct PrefixROA {
  std::string Prefix;  // the route object's prefix as written
  uint8_t MaxLen = 0;
  std::string ASN;  // the origin as written, "AS" included
};

// Answers rendered once per set, so that a request only writes prepared bytes.
struct ROARendered {
  std::string BirdHeader;
  std::string Bird[2][2];  // [BIRD 1, BIRD 2][IPv4, IPv6] entry lines
  std::string Filters[4];  // JSON arrays: [none, IPv4, IPv6, both]
};

struct ROA {
  WallTime CTime;
  std::string Commit;
  std::vector<ROAFilter> Filters;  // filter.txt by number, then filter6.txt by number
  std::vector<PrefixROA> IPv4;
  std::vector<PrefixROA> IPv6;
  ROARendered Rendered;

  // Appends the rules of one filter list; false (logged) when the file cannot be read, in
  // which case Filters is unchanged. With a `root` (a real path), a file that resolves to a
  // place outside it is not read.
  bool loadFilter(const std::string& path, uint8_t iptype, const std::string& root = "");
  // The first rule whose network contains `ip`; none (logged) when there is none.
  const ROAFilter* MatchFilter(const IPAddr& ip) const;
  // The entries of the objects of type `tname` ("route" or "route6").
  std::vector<PrefixROA> CompileROA(const Registry& registry, std::string_view tname) const;
};

struct ROAMetaData {
  uint64_t Counts = 0;
  uint32_t Generated = 0;
  // The one value that changes after publication: requests extend it near its end.
  mutable std::atomic<uint32_t> Valid{0};
  std::string Signature;
  std::string SignatureDate;
};

// The JSON document, kept as the bytes before and after the value of "valid".
struct ROAJSON {
  ROAMetaData MetaData;
  std::shared_ptr<const ROA> Set;  // whose IPv4 and IPv6 entries are the document's roas
  std::string Head;                // {"metadata":{"counts":..,"generated":..,"valid":
  std::string Tail;                // },"roas":[...]}

  // The whole document with the current valid, for tests and tools.
  std::string Text() const;
};

// The current set and document; empty until both filter lists have been read once.
extern Published<ROA> ROAData;
extern Published<ROAJSON> ROAJSONResponse;

// Compiles a set from `registry` with the filter lists in `dataDir`, renders its answers;
// none when a filter list could not be read.
std::shared_ptr<ROA> BuildROA(const Registry& registry, const std::string& dataDir);
// The document of a set; `Generated` and `Valid` from its CTime.
std::shared_ptr<ROAJSON> MakeROAJSON(std::shared_ptr<const ROA> set);
// Builds and publishes set and document, in that order; keeps the current ones on failure.
void UpdateROA(const Registry& registry, const std::string& dataDir);

// The value of valid to serve at `now` (Unix seconds modulo 2^32): extends `valid` by the
// validity period, in one compare-and-swap, when it lies less than 42 seconds ahead.
uint32_t ExtendValid(std::atomic<uint32_t>& valid, uint32_t now);

}  // namespace morvane
