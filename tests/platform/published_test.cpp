#include "platform/published.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace morvane {
namespace {

struct Set {
  explicit Set(int v) : a(v), b(v) {}
  int a, b;
};

TEST(PublishedTest, EmptyUntilPublishedAndExchangeReturnsThePrevious) {
  Published<Set> p;
  EXPECT_FALSE(p.load());
  p.publish(std::make_shared<const Set>(1));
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
  p.publish(std::make_shared<const Set>(0));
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
  for (int v = 1; v <= 20000; ++v) p.exchange(std::make_shared<const Set>(v));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(p.load()->a, 20000);
  EXPECT_GT(reads.load(), 0);
}

// A replaced set that nobody holds is released by publish() itself; one that a reader still
// holds lives on until the reader lets go, and is then released without the reader's help.
TEST(PublishedTest, PublishReleasesTheReplacedSetOffTheReadersPath) {
  Published<Set> p;
  auto first = std::make_shared<const Set>(1);
  std::weak_ptr<const Set> firstAlive = first;
  p.publish(std::move(first));
  p.publish(std::make_shared<const Set>(2));
  EXPECT_TRUE(firstAlive.expired());

  auto held = p.load();
  std::weak_ptr<const Set> heldAlive = held;
  p.publish(std::make_shared<const Set>(3));
  EXPECT_FALSE(heldAlive.expired());
  EXPECT_EQ(held->a, 2);
  held.reset();
  for (int i = 0; i < 500 && !heldAlive.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(heldAlive.expired());
}

}  // namespace
}  // namespace morvane
