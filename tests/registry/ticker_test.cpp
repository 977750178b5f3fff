#include "registry/ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace morvane {
namespace {

using namespace std::chrono_literals;

TEST(RefreshTickerTest, FirstTickAfterOnePeriodAndLateTicksDropped) {
  using Clock = RefreshTicker::Clock;
  const auto t0 = Clock::time_point(1h);
  const auto p = std::chrono::nanoseconds(10min);
  RefreshTicker ticker(p, t0);
  // Each step: the receiver is ready at `ready`; the tick it gets is due at `due`.
  struct Step {
    std::chrono::nanoseconds ready, due;
  } steps[] = {
      {0min, 10min},   // not at once: one period after the start
      {10min, 20min},  // handled in no time
      {25min, 30min},  // ready before the next one falls due
      {49min, 40min},  // 40 fell due while busy: it waited and comes at once
      {49min, 50min},  // and the schedule goes on
      {83min, 60min},  // 60, 70 and 80 fell due: 60 waited, 70 and 80 dropped
      {83min, 90min}, {90min, 90min + p},
  };
  for (const auto& s : steps) EXPECT_EQ(ticker.Next(t0 + s.ready) - t0, s.due) << s.ready.count();
}

// The longest interval the command line takes is about 292 years: the clock cannot reach a
// tick that far away, and its schedule must not wrap round into the past and tick at once.
TEST(RefreshTickerTest, IntervalBeyondTheClockNeverTicks) {
  using Clock = RefreshTicker::Clock;
  const auto t0 = Clock::time_point(24h);
  for (auto period : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1h}) {
    RefreshTicker ticker(period, t0);
    EXPECT_EQ(ticker.Next(t0), Clock::time_point::max());
    EXPECT_EQ(ticker.Next(t0 + 1h), Clock::time_point::max());
  }
}

}  // namespace
}  // namespace morvane
