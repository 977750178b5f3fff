// A generated registry history for reload tests: a few hundred objects taken from the generated
// fixture, then a seeded, repeatable series of commits of every kind a registry sees (objects
// added, deleted, renamed and edited, links and back-links moved, a link to an object that only
// a later commit adds, routes, delegations and address blocks changed, the schema, a filter
// list, a type directory removed and added again, files outside the object directories, a
// symbolic link, a commit of many files, one that rewrites the branch, a commit and its revert
// loaded in one refresh), written with git fast-import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::test {

struct HistoryCommit {
  std::string hash;
  std::string subject;
  // Why a reload onto this commit cannot take it piecewise: "schema", "filter list", "type
  // directory" (added or removed, or missing in the commit before it), "outside the object
  // directories", "not descending" (from the commit before it), "many files", "link changed" (a
  // symbolic link added or deleted), "links held" (the commit before it holds one). Empty for the
  // others.
  std::string wholeLoad;
  // Registry paths (type/name) of the objects the commit changed, added or deleted, and of
  // the objects they name before and after it: where its effects show.
  std::vector<std::string> touched;
  // Loaded together with the next commit: one refresh moves over both.
  bool withNext = false;
};

// Makes `repo` a git repository holding the base commit (index 0) and `commits` further
// commits on branch master, and leaves the working copy at the base commit. The same seed and
// count give the same hashes.
std::vector<HistoryCommit> WriteGeneratedHistory(const std::string& repo, uint64_t seed,
                                                 int commits);

}  // namespace morvane::test
