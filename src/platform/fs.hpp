// File-system checks for reading outside input below one directory, whole-file reads that
// neither block nor run without end whatever stands in place of the file, and directory
// listings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The real path of `path` (links resolved), or empty when it cannot be resolved.
std::string RealPath(const std::string& path);

// Whether the real path `real` is `root` (a real path) or lies below it. The one containment
// rule of everything that reads outside input below a directory.
bool IsWithin(std::string_view real, std::string_view root);

// Whether `path` resolves to a place within `root` (IsWithin). A path that does not resolve
// at all counts as inside (opening it reports what is wrong) and leaves `resolved` as it was;
// otherwise `resolved` is set to where it leads.
bool InsideRoot(const std::string& path, const std::string& root, std::string& resolved);

// A whole-file buffer, reused from file to file by one thread; it grows to the largest file
// read until Trim gives the memory back.
class ReadBuffer {
 public:
  char* Reserve(size_t n);
  // Frees the buffer when it has grown beyond `keep` bytes, so that one large file does not
  // keep its size resident for as long as the thread runs.
  void Trim(size_t keep);

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// What ReadRegularFile found.
struct FileRead {
  enum class Status { Read, CannotOpen, NotRegular, ReadFailed };
  Status status = Status::Read;
  int error = 0;           // errno of the failed open, fstat or read
  std::string_view bytes;  // in the buffer: the file, or what was read before a failed read
  // "open PATH: reason" or "read PATH: reason", for a log entry.
  std::string Describe(std::string_view path) const;
};

// The regular file at `path`, read whole into `buffer`. The open does not block and anything
// but a regular file is refused, so a named pipe, a device or a directory in its place can
// neither stall the caller nor be read without end; the read stops at the size fstat reported,
// so a file that grows meanwhile is read as it was.
FileRead ReadRegularFile(const std::string& path, ReadBuffer& buffer);

// One entry of a directory listing: its name (a view into the listing's names) and what it
// is, a link not followed.
struct DirEntry {
  enum class Kind { Directory, Link, Other };
  std::string_view name;
  Kind kind;
};

// The entries of the directory `path`, "." and ".." left out, sorted by the bytes of their
// names; `names` holds the texts of all names in one piece. False, with `err` set, when the
// directory cannot be opened or read.
bool ListDirectory(const std::string& path, std::string& names, std::vector<DirEntry>& entries,
                   int& err);
// The same for the directory open at `dirFd`, which stays open.
bool ListDirectory(int dirFd, std::string& names, std::vector<DirEntry>& entries, int& err);

}  // namespace morvane
