#include "server/refresh_request.hpp"

namespace morvane {

void RefreshRequests::Request() {
  {
    std::lock_guard<std::mutex> lock(m_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool RefreshRequests::WaitUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_);
  // A deadline at the clock's end (an interval too long to ever tick) waits for a request only.
  if (deadline == Clock::time_point::max())
    cv_.wait(lock, [this] { return pending_; });
  else if (!cv_.wait_until(lock, deadline, [this] { return pending_; }))
    return false;
  pending_ = false;
  return true;
}

RefreshRequests& RefreshDemand() {
  // Never destroyed: the refresh task may still wait on it while the process exits, and
  // destroying a condition variable with a waiter blocks.
  static RefreshRequests* requests = new RefreshRequests;
  return *requests;
}

}  // namespace morvane
