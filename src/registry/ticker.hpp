// The refresh task's clock: a periodic timer that drops ticks missed while one was handled.
#pragma once

#include <chrono>

namespace morvane {

// A periodic timer whose first tick comes one period after it starts. A tick that falls due
// while the previous one is still being handled waits; any further ones meanwhile are dropped.
class RefreshTicker {
 public:
  using Clock = std::chrono::steady_clock;
  RefreshTicker(std::chrono::nanoseconds period, Clock::time_point start);
  // Called when the receiver is ready at `now`: the time at which its next tick is due (at
  // or before `now` when one has been waiting).
  Clock::time_point Next(Clock::time_point now);
  // Sleeps until the next tick.
  void Wait();

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

}  // namespace morvane
