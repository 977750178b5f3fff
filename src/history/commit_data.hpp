// The data of one commit of the history read back for what is compiled from it (the ROA set,
// the root zone): a registry of the schema and of only the objects asked for, read by their
// blobs and parsed, validated and indexed as the loader does, and the commit's filter lists.
// Called on worker threads; the capped log messages of what is read are muted there, since
// the load logged them when the commit was current.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/blobs.hpp"
#include "history/index.hpp"
#include "registry/registry.hpp"

namespace morvane {

struct CommitData {
  std::shared_ptr<Registry> registry;
  // The bytes of filter.txt and filter6.txt; none when the commit has no such file.
  std::optional<std::string> filter4, filter6;
};

// Selects the objects to read by type and name.
using ObjectSelection = std::function<bool(std::string_view type, std::string_view name)>;

// The registry of commit `c` holding the schema and the objects of `types` that `wanted`
// selects (every one when empty); with `filters`, the filter lists too. False when git failed
// to give a file the index names.
bool ReadCommitData(const HistoryIndex& index, uint32_t c, BlobReader& blobs,
                    std::span<const std::string_view> types, const ObjectSelection& wanted,
                    bool filters, CommitData& out);

// Whether the file of the object `ref` ("route/x", "domain/y") differs between commits `from`
// and `to`: changed, added or deleted.
bool ObjectChanged(const HistoryIndex& index, std::string_view ref, uint32_t from, uint32_t to);

// The schema objects ("schema/X") whose files differ between commits `from` and `to`.
std::vector<std::string> ChangedSchemaObjects(const HistoryIndex& index, uint32_t from,
                                              uint32_t to);

}  // namespace morvane
