// The history index: the commits of the first-parent line (hash, committer time, author and
// committer names, subject) and, for every object file that one of them changed, the list of
// those commits with the kind of change. Paths are stored once; texts sit in one buffer. An
// index is immutable once built: a new commit gives a new index made from the old one, which
// is published in its place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/git_log.hpp"

namespace morvane {

enum class ChangeKind : uint8_t { Added = 0, Modified = 1, Deleted = 2 };

std::string_view ChangeName(ChangeKind k);  // "added", "modified", "deleted"

// A change entry packs an index (of a commit or a path) with the kind in the low two bits.
inline ChangeKind EntryKind(uint32_t e) {
  return static_cast<ChangeKind>(e & 3);
}
inline uint32_t EntryIndex(uint32_t e) {
  return e >> 2;
}

struct TextRef {
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct CommitInfo {
  std::array<uint8_t, 32> hash{};
  int64_t time = 0;  // committer time, Unix seconds
  TextRef author, committer, subject;
  uint32_t firstChange = 0;  // its entries in the commit changes, up to the next commit's
};

class HistoryIndex {
 public:
  enum class Found { Yes, No, Ambiguous };

  uint32_t Commits() const { return static_cast<uint32_t>(commits_.size()); }
  const CommitInfo& Commit(uint32_t i) const { return commits_[i]; }
  // The full hash of commit `i` in hexadecimal.
  std::string Hex(uint32_t i) const;
  std::string_view Text(TextRef t) const { return {texts_.data() + t.offset, t.size}; }
  // The commit `hex` names: a full hash, or an abbreviation that only one commit matches.
  Found FindCommit(std::string_view hex, uint32_t& out) const;

  uint32_t Paths() const { return static_cast<uint32_t>(pathEnds_.size()); }
  // A path below the data directory ("route/10.0.0.0_24"), or none.
  bool FindPath(std::string_view path, uint32_t& out) const;
  std::string_view Path(uint32_t id) const;
  // The directories below the data directory that hold the paths, in the order first seen.
  const std::vector<std::string>& Directories() const { return dirs_; }
  // The changes of one path, oldest first: entries of commit index and kind.
  std::span<const uint32_t> PathChanges(uint32_t id) const;
  // The paths commit `c` changed: entries of path id and kind.
  std::span<const uint32_t> CommitChanges(uint32_t c) const;
  // Whether the file existed once commit `c` was made.
  bool ExistsAt(uint32_t path, uint32_t c) const;
  // The name of the file's object (hexadecimal) as commit `c` holds it; false when the file did
  // not exist there.
  bool BlobAt(uint32_t path, uint32_t c, std::string& hex) const;
  // Who made the change of commit `c` to `path`: for a merge the author of the latest commit
  // of the merged side that changed the file, otherwise the commit's author.
  std::string_view ChangeAuthor(uint32_t c, uint32_t path) const;

  // The bytes the index holds.
  size_t MemoryBytes() const;

 private:
  friend class HistoryBuilder;
  struct MergeAuthor {
    uint32_t commit = 0, path = 0;
    TextRef author;
  };
  uint32_t slotOf(std::string_view path) const;
  // The position in pathChanges_ of the last change to `path` made by commit `c` or before it;
  // none when there is none.
  bool lastChange(uint32_t path, uint32_t c, size_t& at) const;

  std::string texts_;
  std::vector<CommitInfo> commits_;
  std::vector<uint32_t> commitChanges_;  // path << 2 | kind, by commit
  std::vector<uint32_t> byHash_;         // commit indices in the order of their hashes
  uint8_t hashSize_ = 20;
  std::string pathTexts_;
  std::vector<uint32_t> pathEnds_;         // end of each path in pathTexts_
  std::vector<uint32_t> slots_;            // open addressing: path id + 1, 0 free
  std::vector<uint32_t> pathFirst_;        // into pathChanges_, one more than paths
  std::vector<uint32_t> pathChanges_;      // commit << 2 | kind, by path, oldest first
  std::vector<uint8_t> pathBlobs_;         // the object of each of pathChanges_, hashSize_ bytes
  std::vector<MergeAuthor> mergeAuthors_;  // by commit and path
  std::vector<std::string> dirs_;
};

// Makes the index that follows `base` (none: from nothing) by the commits added.
class HistoryBuilder {
 public:
  explicit HistoryBuilder(const HistoryIndex* base);
  // Appends a commit of the line; only changes of paths for which IndexedPath gives a path
  // below the data directory are kept.
  void Add(const LogCommit& c);
  // The author of the change of a merge (index `commit`) to `path`, when not the merge's own.
  void SetMergeAuthor(uint32_t commit, std::string_view path, std::string_view author);
  uint32_t Commits() const { return index_->Commits(); }
  std::shared_ptr<const HistoryIndex> Finish();

 private:
  TextRef text(std::string_view s);
  uint32_t internPath(std::string_view p);
  void grow();

  std::shared_ptr<HistoryIndex> index_;
  size_t baseChanges_ = 0;         // the commit changes of the base index
  std::vector<uint8_t> newBlobs_;  // the objects of the commit changes added, in their order
};

// The path below the data directory of an object file's path in the working copy
// ("data/route/x" gives "route/x"), or empty when the loader would not read it as an object.
std::string_view IndexedPath(std::string_view repoPath);
// The directory below the data directory of a type's objects: `domain` lives in "dns".
std::string_view TypeDirectory(std::string_view type);
// The type of the objects of a directory below the data directory.
std::string_view DirectoryType(std::string_view dir);

}  // namespace morvane
