// The bytes of static files for the answers that send them. An answer does not get a copy of
// its own: the answers of one loop thread that send the same version of a file (the same
// inode, size, modification and change time) share one immutable copy, and a few recently sent
// small files stay held between requests. A file that changed is read afresh, as its fstat no
// longer matches. A text file's gzip stream is made once per version and kept with its copy.
// When a burst of answers in flight is over, freed memory is handed back to the system.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string_view>

namespace morvane::http {

// Bytes of a file; `owner` keeps `data` alive.
struct FileBytes {
  std::shared_ptr<const void> owner;
  std::string_view data;
};

// `length` bytes from `offset` of the regular file open at `fd`, whose fstat is `st`: fewer
// when the file shrank meanwhile. False, with `err` set, when the read fails.
bool ReadFileBytes(int fd, const struct stat& st, long long offset, long long length,
                   FileBytes& out, int& err);

// The gzip stream of the whole regular file open at `fd`: compressed once per version of the
// file and kept beside its copy, so that later answers send the same bytes. False, with `err`
// set, when the read fails.
bool ReadFileGzip(int fd, const struct stat& st, FileBytes& out, int& err);

// Whether the file whose fstat is `st` has been left alone long enough that a change of its
// bytes also changes its fstat (the file-system clock ticks coarsely).
bool Settled(const struct stat& st);

}  // namespace morvane::http
