// A pending load: what the listeners hand it is built side by side and published in one moment,
// in the order handed over; outside a load the same calls build and publish at once.
#include "server/pending_load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/cores.hpp"
#include "platform/published.hpp"
#include "server/load_status.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

std::function<int()> constant(int v) {
  return [v] { return v; };
}

TEST(PendingLoadTest, OutsideALoadBuildsAndPublishesAtOnce) {
  std::vector<int> published;
  auto made = Derive<int>(constant(7), [&](const int& v) { published.push_back(v); });
  EXPECT_EQ(published, std::vector<int>{7});
  EXPECT_EQ(made.get(), 7);
  PublishWithLoad([&] { published.push_back(8); });
  AfterPublication([&] { published.push_back(9); });
  EXPECT_EQ(published, (std::vector<int>{7, 8, 9}));
  EXPECT_FALSE(PendingLoad::Active());
}

TEST(PendingLoadTest, PublishesNothingUntilAllAreBuiltThenAllInTheOrderHandedOver) {
  std::vector<std::string> order;
  std::atomic<bool> slowDone{false};
  {
    PendingLoad load;
    EXPECT_TRUE(PendingLoad::Active());
    auto first = Derive<int>(
        [&] {
          std::this_thread::sleep_for(50ms);
          slowDone = true;
          return 1;
        },
        [&](const int& v) { order.push_back("first " + std::to_string(v)); });
    // A later build may use what an earlier one makes.
    Derive<int>([first] { return first.get() + 1; },
                [&](const int& v) { order.push_back("second " + std::to_string(v)); });
    PublishWithLoad([&] {
      order.push_back("hook");
      AfterPublication([&] { order.push_back("after"); });
    });
    Derive<int>(constant(3), [&](const int& v) { order.push_back("third " + std::to_string(v)); });
    EXPECT_TRUE(order.empty());
    load.Finish();
    EXPECT_TRUE(slowDone);
    EXPECT_TRUE(order.empty());
    load.Publish([&] { order.push_back("last"); });
    EXPECT_FALSE(PendingLoad::Active());
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"first 1", "second 2", "hook", "third 3", "last", "after"}));
}

// The builds of one load overlap: each waits until the other has started.
TEST(PendingLoadTest, BuildsRunSideBySide) {
  if (UsableCores() < 2) GTEST_SKIP() << "one core: the builds run one after the other";
  std::atomic<int> started{0};
  auto meet = [&] {
    ++started;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         started.load() < 2 && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    return started.load();
  };
  int a = 0, b = 0;
  PendingLoad load;
  Derive<int>(meet, [&](const int& v) { a = v; });
  Derive<int>(meet, [&](const int& v) { b = v; });
  load.Finish();
  load.Publish([] {});
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
}

// A build that fails is logged; the load's other sets are still published.
TEST(PendingLoadTest, AFailedBuildPublishesNothingAndTheOthersStillDo) {
  test::LogCapture log;
  std::vector<int> published;
  PendingLoad load;
  Derive<int>([]() -> int { throw std::runtime_error("out of luck"); },
              [&](const int& v) { published.push_back(v); });
  Derive<int>(constant(2), [&](const int& v) { published.push_back(v); });
  load.Finish();
  load.Publish([&] { published.push_back(3); });
  EXPECT_EQ(published, (std::vector<int>{2, 3}));
  auto entries = log.Find("Derived data set not published");
  ASSERT_EQ(entries.size(), 1u) << log.Text();
  EXPECT_EQ(entries[0].Get("error"), "out of luck");
  EXPECT_EQ(entries[0].Get("level"), "error");
}

// The publications run within the load moment, and what they replace is released only after
// the last of them: a reader that took a token before sees that the moment moved.
TEST(PendingLoadTest, PublishesWithinTheMomentAndReleasesAfterIt) {
  static Published<std::string> a, b;
  a.publish(std::make_shared<const std::string>("old a"));
  std::weak_ptr<const std::string> oldA = a.load();
  const uint64_t token = LoadMoment().ReadBegin();
  bool releasedDuring = true;
  PendingLoad load;
  Derive<std::shared_ptr<const std::string>>(
      [] { return std::make_shared<const std::string>("new a"); },
      [](const std::shared_ptr<const std::string>& v) { a.publish(v); });
  load.Finish();
  EXPECT_TRUE(LoadMoment().ReadValid(token));
  load.Publish([&] {
    releasedDuring = oldA.expired();
    b.publish(std::make_shared<const std::string>("new b"));
  });
  EXPECT_FALSE(releasedDuring);
  EXPECT_TRUE(oldA.expired());
  EXPECT_FALSE(LoadMoment().ReadValid(token));
  EXPECT_EQ(*a.load(), "new a");
  EXPECT_TRUE(LoadMoment().ReadValid(LoadMoment().ReadBegin()));
}

// Each timed listener's build counts as its derived set, with the size it noted on its own
// thread, in the listeners' order.
TEST(PendingLoadTest, BuildsAreTimedUnderTheirListenersNames) {
  BeginLoad();
  PendingLoad load;
  auto slow = TimedListener("slow", [](const EventParams&) {
    Derive<int>(
        [] {
          std::this_thread::sleep_for(30ms);
          NoteDerivedSize("records", 12);
          return 0;
        },
        [](const int&) {});
  });
  auto quick = TimedListener("quick", [](const EventParams&) {
    Derive<int>(
        [] {
          NoteDerivedSize("entries", 3);
          return 0;
        },
        [](const int&) {});
  });
  slow({});
  quick({});
  load.Finish();
  auto record = MakeLoadRecord("c", -1, 5, 0.03);
  ASSERT_TRUE(record);
  load.Publish([&] { PublishLoadRecord(record); });
  ASSERT_EQ(record->derived.size(), 2u);
  EXPECT_EQ(record->derived[0].first, "slow");
  EXPECT_GE(record->derived[0].second, 0.03);
  EXPECT_EQ(record->derived[1].first, "quick");
  EXPECT_LT(record->derived[1].second, 0.03);
  EXPECT_EQ(LastLoad(), record);
  test::LogCapture log;
  EndLoad();
  auto loaded = log.Find("Registry loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Get("slow_records"), "12");
  EXPECT_EQ(loaded[0].Get("quick_entries"), "3");
  EXPECT_EQ(loaded[0].Get("objects"), "5");
}

}  // namespace
}  // namespace morvane
