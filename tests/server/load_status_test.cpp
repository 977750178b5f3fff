#include "server/load_status.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// A load longer than the interval says how far it is at every interval; a shorter one says
// nothing, and ending it does not wait for the interval.
TEST(LoadProgressTest, ReportsFilesReadOfThoseFoundAtEveryInterval) {
  test::LogCapture log;
  BeginLoad();  // starts the counts from zero
  NoteFilesListed(300);
  NoteFilesListed(200);
  NoteFilesRead(256);
  NoteLoadStage("links");
  {
    LoadProgress progress(20ms);
    for (auto end = std::chrono::steady_clock::now() + 5s;
         log.Find("Registry load in progress").size() < 2 &&
         std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
  }
  auto entries = log.Find("Registry load in progress");
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].Get("level"), "info");
  EXPECT_EQ(entries[0].Get("files"), "500");
  EXPECT_EQ(entries[0].Get("files_read"), "256");
  EXPECT_EQ(entries[0].Get("stage"), "links");
  EXPECT_NE(entries[0].Get("elapsed"), "");
  const size_t seen = log.Find("Registry load in progress").size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(log.Find("Registry load in progress").size(), seen);

  log.Clear();
  auto start = std::chrono::steady_clock::now();
  { LoadProgress quick(10s); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(log.Find("Registry load in progress").empty());
}

}  // namespace
}  // namespace morvane
