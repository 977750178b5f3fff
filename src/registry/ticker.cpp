#include "registry/ticker.hpp"

#include <thread>

namespace morvane {

namespace {

// `t` + `d` for a positive `d`, held at the clock's end: the longest interval the command line
// takes, added to the time since boot, is past what the clock can hold, and wrapping round
// would put the tick in the past.
RefreshTicker::Clock::time_point later(RefreshTicker::Clock::time_point t,
                                       std::chrono::nanoseconds d) {
  using Clock = RefreshTicker::Clock;
  auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - t);
  return d >= room ? Clock::time_point::max() : t + d;
}

}  // namespace

RefreshTicker::RefreshTicker(std::chrono::nanoseconds period, Clock::time_point start)
    : period_(period), next_(later(start, period)) {}

RefreshTicker::Clock::time_point RefreshTicker::Next(Clock::time_point now) {
  if (next_ > now) {
    Clock::time_point due = next_;
    next_ = later(next_, period_);
    return due;
  }
  // Ticks fell due while the receiver was busy: the first one has waited and is due now, the
  // others are dropped, and the schedule goes on from the first tick after `now`.
  Clock::time_point waited = next_;
  auto missed = (now - next_) / period_ + 1;
  next_ += missed * period_;
  return waited;
}

void RefreshTicker::Wait() {
  std::this_thread::sleep_until(Next(Clock::now()));
}

}  // namespace morvane
