/*
 * Checks that refresh requests made before a wait are remembered as one, that a request from
 * another thread ends a wait early, and that a wait without one lasts until its deadline.
 * WaitUntil returns true for a request and false for the deadline.
 */
#include "server/refresh_request.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace morvane {
namespace {

using Clock = RefreshRequests::Clock;
using std::chrono::milliseconds;

TEST(RefreshRequestsTest, RequestsBeforeTheWaitFoldIntoOne) {
  RefreshRequests r;
  r.Request();
  r.Request();
  EXPECT_TRUE(r.WaitUntil(Clock::now() + milliseconds(1000)));
  auto start = Clock::now();
  // The first wait used up both requests, so this one runs its full 30 ms.
  EXPECT_FALSE(r.WaitUntil(start + milliseconds(30)));
  EXPECT_GE(Clock::now() - start, milliseconds(30));
}

TEST(RefreshRequestsTest, RequestWakesAWaitThatWouldOutlastIt) {
  RefreshRequests r;
  std::thread asker([&] {
    std::this_thread::sleep_for(milliseconds(20));
    r.Request();
  });
  auto start = Clock::now();
  EXPECT_TRUE(r.WaitUntil(Clock::time_point::max()));
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  asker.join();
}

TEST(RefreshRequestsTest, PastDeadlineWithoutRequestReturnsAtOnce) {
  RefreshRequests r;
  EXPECT_FALSE(r.WaitUntil(Clock::now() - milliseconds(1)));
}

}  // namespace
}  // namespace morvane
