// The second half of an incremental reload (registry/incremental.hpp): the registry of the new
// commit made from the previous one and the objects read again from the changed files. Every
// type and object the commit leaves alone is taken over at its address; the objects whose
// links or back-links change are made anew, in a new version of their type that keeps the old
// version's storage alive (Registry::keptTypes), and Registry::Delta says what was replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

// A changed file of a type: the object read from it now, or none when the file is gone.
struct ChangedObject {
  std::string_view name;
  RegObject* object = nullptr;
  uint64_t digest = 0;
};

// A type with changed files: its version in the previous registry, and the new version whose
// storage holds the objects read (not yet decorated, not in its Objects) and whose problems
// hold the findings of reading them.
struct ReadType {
  const RegType* old = nullptr;
  std::shared_ptr<RegType> type;
  std::vector<ChangedObject> changed;  // by name, each once
};

// The registry of the commit, made from `previous` and the changed files of `read` (by type
// name); null, with `reason`, when it cannot be made so and a full load is due.
std::shared_ptr<Registry> ShareRegistry(const Registry& previous,
                                        std::unordered_map<std::string_view, ReadType>& read,
                                        std::string& reason);

}  // namespace morvane
