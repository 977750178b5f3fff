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

// From now on every load keeps the digest of each object file (RegType::fileDigests), which an
// incremental reload (registry/incremental.hpp) needs of the registry it starts from.
void KeepFileDigests(bool keep);

// The steps of LoadRegistry around the reading of the types, for a load that reads them in
// its own way. startRegistry makes the registry with its schema type read and the schema
// parsed (every type it names made, empty); finishRegistry decorates, sums up the digests and
// findings, and compacts the values, once every type is read.
std::shared_ptr<Registry> startRegistry(const std::string& path, const std::string& commit,
                                        const std::string& root);
void finishRegistry(Registry& registry);
// Adds to `type` the object `name` read from `file` (a link when `link`) as loadObjects reads
// each file, findings to this thread's open scope; returns the digest of the file's bytes
// (0 when it could not be read).
uint64_t readObjectFile(RegType& type, const RegTypeSchema* schema, const std::string& file,
                        std::string_view name, bool link, const std::string& root);
// Adds to `type` a copy of `object` of a previous load, as it was read from its file (before
// decoration: its values copied into the type's storage, no links); `content` is its file's
// digest.
void copyObject(RegType& type, const RegObject& object, uint64_t content);

}  // namespace morvane
