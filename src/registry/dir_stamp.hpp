// What a directory's own stat says of its entries, so that an incremental reload lists a type
// directory again only when an entry may have come, gone or been renamed since it was last
// listed. The kernel sets a directory's modification and change times whenever an entry is
// created, removed or renamed in it; so while the directory's device, inode and both times
// are those seen just before a listing, it holds the names that listing found. Two limits make
// a stamp trustworthy only when it was seen well after the last change: a change within the
// same tick of the file system's clock leaves the times as they were (a second on some file
// systems, two on others), and a network file system takes its times from its server's clock.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace morvane {

struct DirStamp {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
};

// How long after the later of a directory's two times a stamp must be seen to be trusted: the
// coarsest timestamp granularity of a common file system (two seconds), and one second for a
// file system clock that runs behind ours.
inline constexpr time_t kStampSettleSeconds = 3;

// The stamp of the directory `path` itself (not of a link to one); unknown when it cannot be
// examined or is no directory.
DirStamp StampDirectory(const std::string& path);
// `stamp`, to be kept for a later look when it may be trusted then (StampSettled at `seen`, on
// the real-time clock), otherwise unknown.
DirStamp SettledStamp(const DirStamp& stamp, const timespec& seen);

// Whether a directory whose times are `mtime` and `ctime`, seen at `seen`, may be trusted to
// show any later change of its entries: both times lie more than kStampSettleSeconds before it.
bool StampSettled(const timespec& mtime, const timespec& ctime, const timespec& seen);

// Whether two known stamps name the same directory with the same entries.
bool SameStamp(const DirStamp& a, const DirStamp& b);

}  // namespace morvane
