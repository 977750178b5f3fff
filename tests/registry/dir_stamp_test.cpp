// The stamp of a directory: when it may be trusted to show a later change of the directory's
// entries, and that each kind of change does show.
#include "registry/dir_stamp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/support.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

struct SettleCase {
  const char* name;
  // Of the directory's times, seconds and nanoseconds before the moment it is seen.
  double mtimeAgo, ctimeAgo;
  bool settled;
};

timespec ago(const timespec& seen, double seconds) {
  int64_t ns = static_cast<int64_t>(seen.tv_sec) * 1000000000 + seen.tv_nsec -
               static_cast<int64_t>(seconds * 1e9);
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

class DirStampSettled : public ::testing::TestWithParam<SettleCase> {};

TEST_P(DirStampSettled, OnlyWellAfterTheLastChange) {
  const SettleCase& c = GetParam();
  const timespec seen{1800000000, 500000000};
  EXPECT_EQ(StampSettled(ago(seen, c.mtimeAgo), ago(seen, c.ctimeAgo), seen), c.settled);
}

INSTANTIATE_TEST_SUITE_P(
    Times, DirStampSettled,
    ::testing::Values(SettleCase{"LongAgo", 60, 3600, true},
                      SettleCase{"JustBeyondTheMargin", 3.001, 3.5, true},
                      // A change in the same second as the listing, on a file system that keeps
                      // whole seconds, would leave both times as they are.
                      SettleCase{"SameSecond", 0.2, 0.2, false},
                      SettleCase{"ModifiedWithinTwoSeconds", 1.9, 60, false},
                      SettleCase{"ChangedWithinTwoSeconds", 60, 1.9, false},
                      SettleCase{"AtTheMargin", 3, 3, false},
                      SettleCase{"InTheFuture", -5, -5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory whose modification time is set back, so that a change made now moves it whatever
// the file system's clock resolution.
struct Dir {
  test::TempDir tmp;
  std::string path = tmp.path() + "/d";
  Dir() {
    fs::create_directory(path);
    test::WriteFile(path + "/A", "a");
    const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  }
};

struct ChangeCase {
  const char* name;
  std::function<void(const std::string&)> change;
};

class DirStampChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(DirStampChange, ShowsInTheStamp) {
  Dir d;
  const DirStamp before = StampDirectory(d.path);
  ASSERT_TRUE(before.known);
  EXPECT_TRUE(SameStamp(before, StampDirectory(d.path)));
  GetParam().change(d.path);
  EXPECT_FALSE(SameStamp(before, StampDirectory(d.path)));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DirStampChange,
    ::testing::Values(
        ChangeCase{"FileAdded", [](const std::string& p) { test::WriteFile(p + "/B", "b"); }},
        ChangeCase{"FileRemoved", [](const std::string& p) { fs::remove(p + "/A"); }},
        ChangeCase{"FileRenamed", [](const std::string& p) { fs::rename(p + "/A", p + "/B"); }},
        ChangeCase{"DirectoryReplaced",
                   [](const std::string& p) {
                     fs::rename(p, p + ".old");
                     fs::create_directory(p);
                     fs::rename(p + ".old/A", p + "/A");
                     const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
                     utimensat(AT_FDCWD, p.c_str(), old, 0);
                   }},
        ChangeCase{"ReplacedByALink",
                   [](const std::string& p) {
                     fs::rename(p, p + ".old");
                     fs::create_directory_symlink(p + ".old", p);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirStamp, AnInPlaceEditIsNoChangeOfTheEntries) {
  Dir d;
  const DirStamp before = StampDirectory(d.path);
  test::WriteFile(d.path + "/A", "edited");
  EXPECT_TRUE(SameStamp(before, StampDirectory(d.path)));
}

TEST(DirStamp, OnlyADirectoryIsStamped) {
  Dir d;
  fs::create_directory_symlink(d.path, d.path + "-link");
  EXPECT_FALSE(StampDirectory(d.path + "-link").known);
  EXPECT_FALSE(StampDirectory(d.path + "/A").known);
  EXPECT_FALSE(StampDirectory(d.path + "/missing").known);
  EXPECT_FALSE(SameStamp(DirStamp{}, DirStamp{}));
}

TEST(DirStamp, IsKeptOnlyWhenSettled) {
  Dir d;
  const DirStamp now = StampDirectory(d.path);
  // The modification time is old, the change time that setting it gave is not.
  timespec seen{};
  clock_gettime(CLOCK_REALTIME, &seen);
  EXPECT_FALSE(SettledStamp(now, seen).known);
  seen.tv_sec += kStampSettleSeconds + 1;
  EXPECT_TRUE(SameStamp(SettledStamp(now, seen), now));
  EXPECT_FALSE(SettledStamp(DirStamp{}, seen).known);
}

}  // namespace
}  // namespace morvane
