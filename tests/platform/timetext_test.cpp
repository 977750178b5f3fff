/*
 * Tests how times are written in several local zones and how HTTP dates are written and read. Each
 * group of forms runs inside a helper that switches the process's TZ and puts it back, and takes
 * its times from a builder that sets the wall clock and the monotonic reading separately. TZ is
 * shared by the whole process, so the forms must be made while the helper's callback runs.
 */
#include "platform/timetext.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace morvane {
namespace {

using namespace std::chrono;

// Runs `f` with the local zone set to `tz`.
template <typename F>
void inZone(const char* tz, F f) {
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer hold once setenv changes the variable.
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // Makes the C library take up the changed TZ; it is called again after the old value is
  // restored.
  tzset();
  f();
  // An unset TZ means the system's zone while an empty one means UTC, so the two are restored
  // differently.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

WallTime at(int64_t unix, int64_t nanos, int64_t mono) {
  WallTime t;
  // The cast is needed where the system clock ticks more coarsely than nanoseconds, as that
  // conversion is not implicit.
  t.wall = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(unix) + nanoseconds(nanos)));
  t.mono = nanoseconds(mono);
  return t;
}

TEST(TimeTextTest, Forms) {
  // 2026-12-20 20:40:13 UTC
  const int64_t unix = 1797799213;
  inZone("UTC", [&] {
    // Half a second is cut off, not rounded or shown.
    EXPECT_EQ(FormatRFC3339Seconds(at(unix, 500000000, 0)), "2026-12-20T20:40:13Z");
    EXPECT_EQ(FormatRFC3339Nano(at(unix, 0, 0)), "2026-12-20T20:40:13Z");
    // The nanosecond form drops trailing zeros, and the point too when nothing follows it.
    EXPECT_EQ(FormatRFC3339Nano(at(unix, 500000000, 0)), "2026-12-20T20:40:13.5Z");
    EXPECT_EQ(FormatRFC3339Nano(at(unix, 1, 0)), "2026-12-20T20:40:13.000000001Z");
    EXPECT_EQ(FormatFull(at(unix, 0, 0)), "2026-12-20 20:40:13 +0000 UTC m=+0.000000000");
    // 12000000001 ns is 12 s and 1 ns. The monotonic part keeps all nine digits, while the wall
    // clock's .120000000 shrinks to .12.
    EXPECT_EQ(FormatFull(at(unix, 120000000, 12000000001)),
              "2026-12-20 20:40:13.12 +0000 UTC m=+12.000000001");
  });
  inZone("Europe/Berlin", [&] {
    EXPECT_EQ(FormatRFC3339Seconds(at(unix, 0, 0)), "2026-12-20T21:40:13+01:00");
    EXPECT_EQ(FormatRFC3339UTC(unix), "2026-12-20T20:40:13Z");
    EXPECT_EQ(FormatRFC3339UTC(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatFull(at(unix, 0, 5)), "2026-12-20 21:40:13 +0100 CET m=+0.000000005");
  });
  inZone("America/St_Johns", [&] {
    // 20:40:13 less 3:30 is 17:10:13; the offset's sign has to cover its minutes as well as its
    // hours.
    EXPECT_EQ(FormatRFC3339Nano(at(unix, 250000000, 0)), "2026-12-20T17:10:13.25-03:30");
  });
  inZone("Asia/Dubai", [&] {
    EXPECT_EQ(FormatFull(at(unix, 0, 0)), "2026-12-21 00:40:13 +0400 +04 m=+0.000000000");
  });
  // A zone given by its offset alone shows the offset as its name.
  inZone("<+0530>-5:30", [&] {
    // POSIX zone strings count westward, so -5:30 lies east of UTC: 20:40:13 plus 5:30 is 02:10:13
    // on the next day.
    EXPECT_EQ(FormatFull(at(unix, 0, 0)), "2026-12-21 02:10:13 +0530 +0530 m=+0.000000000");
  });
}

TEST(TimeTextTest, HttpDates) {
  auto t = system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three date forms that HTTP knows, all for one instant; the two-digit year 94 has to become
  // 1994.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    system_clock::time_point got;
    ASSERT_TRUE(ParseHTTPDate(s, got)) << s;
    EXPECT_EQ(got, t) << s;
  }
  system_clock::time_point got;
  // The year 2426 is well formed, but a 64-bit count of nanoseconds from 1970 ends in 2262.
  for (const char* bad :
       {"yesterday", "Sun, 20 Dec 206 20:40:13 GMT", "Sun, 20 Dec -9999 20:40:13 GMT",
        "Fri, 31 Dec 99999 23:59:59 GMT", "Sun, 20 Dec 2426 20:40:13 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad, got)) << bad;
  }
}

}  // namespace
}  // namespace morvane
