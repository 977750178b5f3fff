// What changed in the data compiled from the registry between two commits: the ROA entries
// announced and withdrawn, the root zone's records added and removed. Each commit's set is
// compiled by the server's own compiler (roa/compile.hpp, dns/builder.hpp) from the data the
// history holds, each entry or record with the object that gave it; the two are compared by
// content, and each difference names its causes: every object whose change gave or took it,
// or, where an object that did not change gives it in one commit only, the filter list or the
// schema objects that changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/commit_data.hpp"
#include "roa/filter.hpp"

namespace morvane {

// An entry as the ROA document lists it: its texts as written and its maximum length.
struct RoaContent {
  std::string prefix;
  uint8_t maxLength = 0;
  std::string asn;
  auto operator<=>(const RoaContent&) const = default;
};

// A record as the root zone lists it.
struct RecordContent {
  std::string name, type, content, comment;
  auto operator<=>(const RecordContent&) const = default;
};

template <typename Content>
struct Sourced {
  Content content;
  std::string source;  // the registry path of the object that gave it
};

struct RoaSide {
  std::vector<Sourced<RoaContent>> entries;
  std::vector<ROAFilter> filters;  // filter.txt by number, then filter6.txt
  std::string filter4, filter6;    // their bytes
};

// The ROA set of a commit's data (the schema, route and route6 objects and the filter lists);
// false when a filter list is missing or unreadable, as a load would publish no set then.
bool CompileRoaSide(CommitData& data, RoaSide& out);
// The root zone of a commit's data (the schema and the objects RootZoneReads selects).
std::vector<Sourced<RecordContent>> CompileZoneSide(const CommitData& data);

template <typename Content>
struct DerivedChange {
  Content content;
  std::vector<std::string> causes;  // "type/name", "filter.txt" or "filter6.txt", sorted
};

template <typename Content>
struct DerivedChanges {
  std::vector<DerivedChange<Content>> added, removed;  // in content order
};

DerivedChanges<RoaContent> DiffRoa(const HistoryIndex& index, uint32_t from, uint32_t to,
                                   RoaSide before, RoaSide after);
DerivedChanges<RecordContent> DiffZone(const HistoryIndex& index, uint32_t from, uint32_t to,
                                       std::vector<Sourced<RecordContent>> before,
                                       std::vector<Sourced<RecordContent>> after);

}  // namespace morvane
