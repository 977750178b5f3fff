// The bytes of static files for the answers that send them. An answer does not get a copy of
// its own: the answers of one loop thread that send the same version of a file (the same
// inode, size, modification and change time) share one immutable copy, and a few recently sent
// small files stay held between requests. A file that changed is read afresh, as its fstat no
// longer matches. When a burst of answers in flight is over, freed memory is handed back to
// the system.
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

}  // namespace morvane::http
