// Refresh on demand: the main task asks for a refresh (on SIGHUP) and the refresh task takes the
// request while it waits for its next tick. Requests made while a refresh runs fold into one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvane {

class RefreshRequests {
 public:
  using Clock = std::chrono::steady_clock;
  // Marks a refresh as asked for and wakes the waiting task; a request already pending stays
  // one request.
  void Request();
  // Waits until `deadline` or a request, whichever comes first. True, with the request taken,
  // when one was made (at once when one is pending); false at the deadline.
  bool WaitUntil(Clock::time_point deadline);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The program's one set of requests.
RefreshRequests& RefreshDemand();

}  // namespace morvane
