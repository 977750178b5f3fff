// What a directory's own stat says of its entries.
#include "registry/dir_stamp.hpp"

#include <sys/stat.h>

namespace morvane {

namespace {

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool equal(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool StampSettled(const timespec& mtime, const timespec& ctime, const timespec& seen) {
  timespec limit = seen;
  // Only whole seconds are taken off, so the nanoseconds stay in range. Seen at 100.5 s, the limit
  // is 97.5 s: a time of 97.4 s passes, exactly 97.5 s does not.
  limit.tv_sec -= kStampSettleSeconds;
  return before(mtime, limit) && before(ctime, limit);
}

DirStamp StampDirectory(const std::string& path) {
  struct stat st;
  DirStamp s;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return s;
  s.known = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

DirStamp SettledStamp(const DirStamp& stamp, const timespec& seen) {
  // An unknown result is not kept in listedDirs, so the next incremental load lists the directory
  // again.
  if (!stamp.known || !StampSettled(stamp.mtime, stamp.ctime, seen)) return {};
  return stamp;
}

bool SameStamp(const DirStamp& a, const DirStamp& b) {
  // Two unknown stamps do not match either, so a directory that could not be examined gets listed.
  return a.known && b.known && a.dev == b.dev && a.ino == b.ino && equal(a.mtime, b.mtime) &&
         equal(a.ctime, b.ctime);
}

}  // namespace morvane
