// The loader: one registry built from a data directory, step by step (the schema directory,
// the schema, every type's directory, decoration), without announcing or publishing it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "registry/registry.hpp"

namespace morvane {

// Builds a complete registry from the data directory `path`. Nothing is read from outside
// `root`, the registry directory (the working copy) that holds `path`; without one, outside
// `path` itself. A `path` that leads outside `root` reads as a missing data directory. Tests
// and benchmarks use it directly; registry/current.hpp announces and publishes what it builds.
std::shared_ptr<Registry> LoadRegistry(const std::string& path, const std::string& commit,
                                       const std::string& root = "");

// Reads every object file of the directory `path` into the Objects of `type`, validated
// against `schema` when there is one. With a `root` (a real path, Registry::DataRoot), a link
// among the entries is read only when it resolves to a file below it.
void loadObjects(RegType& type, const RegTypeSchema* schema, const std::string& path,
                 const std::string& root = "");
// Adds to `type` the object `name` whose file held `bytes` (a version read back from the
// history): parsed as loadObjects parses a file, short lines not logged, and validated against
// `schema` when there is one; its texts are kept in the type's storage.
void addObjectBytes(RegType& type, const RegTypeSchema* schema, std::string_view name,
                    std::string_view bytes);
// Reads the directory of `typeName` below the data directory `path` into its RegType, which
// must be in registry.Types; validated when the type has a schema. Types may be read
// concurrently.
void loadType(Registry& registry, std::string_view typeName, const std::string& path);

// From now on every load keeps the digest of each object file (RegType::files), which an
// incremental reload (registry/incremental.hpp) needs of the registry it starts from.
void KeepFileDigests(bool keep);

// Reads the object file `file` as loadObjects reads each file (`link` when it is a link): its
// values kept in the storage of `type`, validated against `schema` when there is one, findings
// to this thread's open scope. `content` is set to the digest of the file's bytes (0 when it
// could not be read).
std::vector<RegAttribute> readObjectData(RegType& type, const RegTypeSchema* schema,
                                         const std::string& file, bool link,
                                         const std::string& root, uint64_t& content);
// Stores the object `name` with a copy of `data` in the storage of `type`, without entering it
// in its Objects.
RegObject& storeObject(RegType& type, std::string_view name, std::span<const RegAttribute> data);
// The digest of the data of every type (their digests in the order of their names).
uint64_t DataDigestOf(const Registry& registry);

}  // namespace morvane
