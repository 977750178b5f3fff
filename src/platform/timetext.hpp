// Points in time as the system shows them: wall-clock time in the local zone together with a
// monotonic reading since the process started, and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace morvane {

struct WallTime {
  std::chrono::system_clock::time_point wall;
  // Time since the process started (monotonic), taken at the same moment as `wall`.
  std::chrono::nanoseconds mono{0};

  static WallTime Now();
  int64_t UnixSeconds() const;
};

// 2026-12-20T20:40:13+01:00 (Z for UTC): local time, whole seconds. The log's time field.
std::string FormatRFC3339Seconds(const WallTime& t);
// 2026-12-20T20:40:13.5+01:00: local time, fraction of up to nine digits without trailing
// zeros (none when zero). JSON times.
std::string FormatRFC3339Nano(const WallTime& t);
// 2026-12-20T19:40:13Z: the UTC time of Unix seconds, whatever the local zone.
std::string FormatRFC3339UTC(int64_t unixSeconds);
// 2026-12-20 20:40:13.5 +0100 CET m=+12.000000001: the full text form shown in the BIND and
// BIRD headers.
std::string FormatFull(const WallTime& t);
// Sun, 20 Dec 2026 20:40:13 GMT: HTTP dates.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Parses the three HTTP date forms; returns false when the text is none of them.
bool ParseHTTPDate(const std::string& text, std::chrono::system_clock::time_point& out);

}  // namespace morvane
