/*
 * Checks that duration text is read to exact nanoseconds or refused with a message, and that
 * durations are written in their normal form.
 */
#include "platform/duration.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

using namespace std::chrono;

// Parts add up, so 1h30m is 90 minutes. A number without a unit passes only as zero, a dot needs a
// digit on one side, and 9999999999h is refused because it exceeds 64-bit nanoseconds.
TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"90m", minutes(90)},     {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},    {"-1h", hours(-1)},
      {"+5m", minutes(5)},      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},   {"0s", nanoseconds(0)},
      {"10m", minutes(10)},     {"300ms", milliseconds(300)},
      {"1us", microseconds(1)}, {"1\xC2\xB5s", microseconds(1)},
      {"2ns", nanoseconds(2)},  {".5s", milliseconds(500)},
      {"1.s", seconds(1)},      {"1h1m1s1ms", hours(1) + minutes(1) + seconds(1) + milliseconds(1)},
      {"abc", std::nullopt},    {"", std::nullopt},
      {"5", std::nullopt},      {"1x", std::nullopt},
      {"h", std::nullopt},      {".s", std::nullopt},
      {"1h 2m", std::nullopt},  {"9999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = ParseDuration(c.text, &err);
    EXPECT_EQ(got, c.want) << c.text;
    if (!c.want) {
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
  }
}

// From a second up, units run from the largest nonzero one down to seconds, zeros included
// (1h0m0s), with the fraction on the seconds: 61.001 s is 1m1.001s.
TEST(DurationTest, Format) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {minutes(5), "5m0s"},
      {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},
      {hours(-1), "-1h0m0s"},
      {nanoseconds(0), "0s"},
      {milliseconds(1500), "1.5s"},
      {minutes(90), "1h30m0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(2), "2\xC2\xB5s"},
      {milliseconds(3), "3ms"},
      {seconds(61) + milliseconds(1), "1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace morvane
