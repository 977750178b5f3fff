// The incremental reload: the registry of a new commit built from the registry of the commit
// before it and the list of object files that git says changed in between. The files a commit
// left alone are taken over from the previous registry instead of being read again; the
// result is the registry a full load of the new commit makes (the same objects, findings,
// digests and order of everything). Whatever cannot be taken over that way (the schema, the
// filter lists, a type's directory that comes or goes, too many files) is left to a full load,
// with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

// A commit may change this share of all files, or kMinChangedLimit files when that is more,
// and still be reloaded incrementally: beyond it, reading every file costs little more than
// taking the rest over, and a full load keeps the memory of the registry compact.
inline constexpr double kMaxChangedShare = 0.05;
inline constexpr size_t kMinChangedLimit = 64;

// The storage that the incremental reloads since the last full load have added may reach this
// share of what that load made, or kMinAddedBytes when that is more: beyond it, the earlier
// copies of replaced objects that the registry keeps alive cost more memory than a full load,
// which keeps none, is worth.
inline constexpr double kMaxAddedShare = 0.10;
inline constexpr uint64_t kMinAddedBytes = 4 << 20;

// The fall-back's reason when the working copy holds files other than the commit's, found by
// git or by the listings of the type directories.
inline constexpr std::string_view kUncommittedChanges = "the working copy has uncommitted changes";

// Why the working copy holds more than the commit (and what git said when it could not tell),
// or two empty texts when it holds the commit.
using WorkingCopyCheck = std::function<std::pair<std::string, std::string>()>;

// What a commit changed in the object directories.
struct ChangedFiles {
  // By type name: the names of the type's object files that were added, changed or deleted,
  // sorted, each once.
  std::unordered_map<std::string, std::vector<std::string>> byType;
  size_t files = 0;
  // Asked once the registry is built from the list, before it is used: when the working copy
  // holds more than the commit, a full load is due after all. None: nothing to ask.
  WorkingCopyCheck workingCopy;
};

// The change list, or why there is none to reload with.
struct ChangeReading {
  bool usable = false;
  ChangedFiles changes;
  std::string reason;
};

// Reads the output of "git diff-tree -r -z --raw --no-renames --relative" run in the registry
// directory, between the commit of `previous` and the new one: which object files of which
// types changed. Not usable when anything else changed (the schema, a filter list, a file
// outside the type directories, a link), when a type's directory could not be read by the
// previous load, or when more files changed than the limits above allow.
ChangeReading ReadChangedFiles(std::string_view diff, const Registry& previous);

// Builds the registry of the data directory `path` at `commit` from `previous` and the files
// `changes` names: those are read again, every other object is taken over at its address
// (registry/share.hpp), and Registry::Delta says what was not. Null, with `reason`, when the
// previous registry cannot serve (it kept no file digests, its findings went beyond the kept
// bound, it keeps too much replaced storage alive, a type's directory is gone or is a link now).
std::shared_ptr<Registry> LoadRegistryIncrementally(const Registry& previous,
                                                    const ChangedFiles& changes,
                                                    const std::string& path,
                                                    const std::string& commit,
                                                    const std::string& root, std::string& reason);

// The entry of a reload that falls back to a full load: "Incremental reload not possible",
// with the reason, and what a failed command said when there is something.
void LogIncrementalFallback(std::string_view reason, std::string_view error = {});

}  // namespace morvane
