#include "platform/published.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvane {
namespace {

struct Set {
  explicit Set(int v) : a(v), b(v) {}
  int a, b;
};

TEST(PublishedTest, EmptyUntilStoredAndExchangeReturnsThePrevious) {
  Published<Set> p;
  EXPECT_FALSE(p.load());
  p.store(std::make_shared<const Set>(1));
  EXPECT_EQ(p.load()->a, 1);
  auto old = p.exchange(std::make_shared<const Set>(2));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->a, 1);
  EXPECT_EQ(old.use_count(), 1);  // the slot let go of it
  EXPECT_EQ(p.load()->a, 2);
}

// Readers never see a torn or released set while a writer replaces it over and over; run
// under ThreadSanitizer this also checks the ordering.
TEST(PublishedTest, ReadersRacingAWriter) {
  Published<Set> p;
  p.store(std::make_shared<const Set>(0));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<long> reads{0};
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      ++started;
      while (!done.load()) {
        auto s = p.load();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->a, s->b);
        ASSERT_GE(s->a, last);  // sets only move forward
        last = s->a;
        ++reads;
      }
    });
  }
  // The writer starts once every reader runs, so that they race it rather than follow it.
  while (started.load() < 4) std::this_thread::yield();
  for (int v = 1; v <= 20000; ++v) p.store(std::make_shared<const Set>(v));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(p.load()->a, 20000);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace morvane
