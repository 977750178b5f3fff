// The worker pool: its workers run below the priority of the thread that made it, so that
// long answers give way to the event loops on a contended core.
#include "platform/http/work_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace morvane::http {
namespace {

struct Priority {
  int policy;
  int nice;
};

Priority current() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return {sched_getscheduler(0), errno == 0 ? nice : -100};
}

TEST(WorkPoolTest, WorkersRunAsBatchThreadsBelowTheirMaker) {
  const Priority maker = current();
  ASSERT_EQ(maker.policy, SCHED_OTHER);
  WorkPool pool(2, 4);
  for (int i = 0; i < 2; ++i) {
    std::promise<Priority> seen;
    ASSERT_TRUE(pool.TrySubmit([&] { seen.set_value(current()); }));
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Priority worker = f.get();
    EXPECT_EQ(worker.policy, SCHED_BATCH);
    EXPECT_EQ(worker.nice, std::min(maker.nice + WorkPool::kNiceAbove, 19));
  }
  EXPECT_EQ(current().policy, maker.policy);  // the maker itself stays as it was
  EXPECT_EQ(current().nice, maker.nice);
}

}  // namespace
}  // namespace morvane::http
