/*
 * Turns clock readings into text, and HTTP dates back into time points. The local-time formatters
 * split a WallTime into calendar fields and nanoseconds with localParts, then join date, fraction
 * and offset from the small append helpers. The UTC formatters go through gmtime_r instead, so the
 * local zone does not affect them. The one value shared between calls is the start reading that
 * Now measures from.
 */
#include "platform/timetext.hpp"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace morvane {

namespace {

// Zero point of `mono`, set during static initialisation; Now must not be called from another
// unit's static initialisers, which may run earlier.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

struct Parts {
  struct tm tm;
  long nanos;
};

Parts localParts(const WallTime& t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.wall.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing a
  // second keeps the fraction in 0..999999999: -1.5 s first gives -1 and -500000000, then -2 and
  // 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Parts p{};
  localtime_r(&secs, &p.tm);
  p.nanos = frac;
  return p;
}

void appendFraction(std::string& out, long nanos) {
  // Without this return, a zero fraction would be trimmed to a lone dot.
  if (nanos == 0) return;
  char buf[16];
  // Padding to nine digits keeps the place value: 50000000 becomes ".050000000", then ".05" once
  // the zeros are cut.
  std::snprintf(buf, sizeof buf, ".%09ld", nanos);
  size_t len = std::strlen(buf);
  while (len > 1 && buf[len - 1] == '0') --len;
  out.append(buf, len);
}

void appendOffset(std::string& out, long gmtoff, bool colon, bool zulu) {
  if (zulu && gmtoff == 0) {
    out += 'Z';
    return;
  }
  char sign = gmtoff < 0 ? '-' : '+';
  // The sign is taken off first, or division would leave a minus on hours and minutes alike:
  // -12600 gives 12600, then 3 and 30, written "-03:30".
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[48];
  if (colon)
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
  else
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, a / 3600, (a / 60) % 60);
  out += buf;
}

std::string dateTime(const struct tm& tm, char sep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

WallTime WallTime::Now() {
  WallTime t;
  t.wall = std::chrono::system_clock::now();
  t.mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                processStart);
  return t;
}

int64_t WallTime::UnixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

std::string FormatRFC3339Seconds(const WallTime& t) {
  Parts p = localParts(t);
  std::string out = dateTime(p.tm, 'T');
  appendOffset(out, p.tm.tm_gmtoff, true, true);
  return out;
}

std::string FormatRFC3339UTC(int64_t unixSeconds) {
  time_t secs = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return dateTime(tm, 'T') + "Z";
}

std::string FormatRFC3339Nano(const WallTime& t) {
  Parts p = localParts(t);
  std::string out = dateTime(p.tm, 'T');
  appendFraction(out, p.nanos);
  appendOffset(out, p.tm.tm_gmtoff, true, true);
  return out;
}

std::string FormatFull(const WallTime& t) {
  Parts p = localParts(t);
  std::string out = dateTime(p.tm, ' ');
  appendFraction(out, p.nanos);
  out += ' ';
  appendOffset(out, p.tm.tm_gmtoff, false, false);
  out += ' ';
  // Zones without a name of their own carry their offset as abbreviation ("+04").
  if (p.tm.tm_zone && *p.tm.tm_zone) {
    out += p.tm.tm_zone;
  } else {
    appendOffset(out, p.tm.tm_gmtoff, false, false);
  }
  long long mono = t.mono.count();
  char buf[48];
  // The sign is printed apart from the number, since whole seconds of zero would lose it:
  // -500000000 gives "m=-0.500000000".
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", mono < 0 ? '-' : '+',
                (mono < 0 ? -mono : mono) / 1000000000, (mono < 0 ? -mono : mono) % 1000000000);
  out += buf;
  return out;
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool ParseHTTPDate(const std::string& text, std::chrono::system_clock::time_point& out) {
  static const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                "%a %b %e %H:%M:%S %Y"};
  for (const char* f : forms) {
    // Cleared for each form, so fields set by a failed attempt do not leak into the next.
    struct tm tm {};
    const char* end = strptime(text.c_str(), f, &tm);
    // The form must use up the whole text; trailing characters rule it out.
    if (!end || *end != '\0') continue;
    // Times the clock cannot hold (it counts nanoseconds in 64 bits, about 1678 to 2261) are
    // no date it could compare.
    if (tm.tm_year < 0 || tm.tm_year > 8000) return false;
    // Reads the fields as UTC, where mktime would apply the local zone.
    time_t secs = timegm(&tm);
    // 9e9 seconds are 9e18 nanoseconds, just under the 64-bit limit of about 9.22e18, so the
    // conversion below cannot overflow. `out` is written only on success.
    if (secs < -9'000'000'000LL || secs > 9'000'000'000LL) return false;
    out = std::chrono::system_clock::from_time_t(secs);
    return true;
  }
  return false;
}

}  // namespace morvane
