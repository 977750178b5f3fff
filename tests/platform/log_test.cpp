/*
 * Checks the text of log lines, the level filter, the cap on repeated messages and the exit on a
 * fatal entry. Formatting is tested on returned or appended strings; the filter and the cap are
 * tested by logging for real and reading the entries back from a LogCapture. The level and the
 * capped messages are shared between tests, so the order of calls matters: the filter test puts
 * the level back to info, which the capped tests count on.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/parallel.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

TEST(LogTest, ValueQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-Text.1_/@^+", "plain-Text.1_/@^+"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\ttab\""},
      {"2026-12-20T20:40:13Z", "\"2026-12-20T20:40:13Z\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\xff", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  // Text with a blank, '=', ':', a quote, a backslash, a control byte or a non-ASCII byte is
  // quoted, while an empty value stays bare. Valid UTF-8 is kept as it is inside the quotes; a
  // stray byte is written in hex.
  for (const auto& c : cases) {
    std::string out;
    log::AppendValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LogTest, LineFormSortsFieldsAfterTimeLevelMsg) {
  // The fields are passed as path, length, line and must come out as length, line, path.
  std::string line =
      log::FormatLine("2026-12-20T20:40:13Z", log::Level::Warning, "Short line detected",
                      {{"path", "data/x/y"}, {"length", 7}, {"line", "abc def"}});
  EXPECT_EQ(line,
            "time=\"2026-12-20T20:40:13Z\" level=warning msg=\"Short line detected\" length=7 "
            "line=\"abc def\" path=data/x/y\n");
}

TEST(LogTest, LevelWords) {
  struct Case {
    const char* word;
    std::optional<log::Level> level;
  } cases[] = {{"panic", log::Level::Panic},     {"FATAL", log::Level::Fatal},
               {"Error", log::Level::Error},     {"warn", log::Level::Warning},
               {"warning", log::Level::Warning}, {"Info", log::Level::Info},
               {"DEBUG", log::Level::Debug},     {"trace", log::Level::Trace},
               {"loud", std::nullopt},           {"", std::nullopt}};
  // Case is ignored, and an unknown or empty word gives nullopt instead of a default level.
  for (const auto& c : cases) EXPECT_EQ(log::ParseLevel(c.word), c.level) << c.word;
}

TEST(LogTest, LevelFiltersEntries) {
  test::LogCapture cap;
  log::SetLevel(log::Level::Warning);
  log::Info("hidden");
  log::Warn("shown", {{"k", "v"}});
  log::Error("also shown");
  // Reset before the assertions, because a failing ASSERT_EQ returns from the test at once and
  // would skip it.
  log::SetLevel(log::Level::Info);
  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Get("msg"), "shown");
  EXPECT_EQ(entries[0].Get("level"), "warning");
  EXPECT_EQ(entries[0].Get("k"), "v");
  EXPECT_EQ(entries[1].Get("level"), "error");
}

constinit log::CappedMessage perObject{log::Level::Error, "Per object finding"};
constinit log::CappedMessage rare{log::Level::Warning, "Rare finding"};
constinit log::CappedMessage belowLevel{log::Level::Debug, "Finding below the level"};

// Within each period (one load) a message writes its first entries as usual and counts the
// rest, from whichever thread, into one summary at the period's end; each period counts from
// zero; outside a period, nothing is left out.
TEST(LogTest, CappedMessagesPerPeriod) {
  // With a cap of 1,000, 8 threads of 500 make 4,000 entries and leave out 3,000. The totals 1,000
  // and 999 sit on either side of the edge: exactly reaching the cap leaves nothing out.
  struct Case {
    size_t threads, each;
    long long leftOut;  // 0: no summary
  } cases[] = {{1, 1500, 500}, {8, 500, 3000}, {1, 1000, 0}, {1, 999, 0}};
  test::LogCapture cap;
  for (const auto& c : cases) {
    cap.Clear();
    {
      // The summary is written when this object is destroyed, so the block must close before the
      // entries are read.
      log::CapPeriod load;
      RunSideBySide(c.threads, [&](size_t) {
        for (size_t i = 0; i < c.each; ++i) perObject.Write({{"n", i}});
      });
      // Comes after perObject may have used up its cap, which shows that each message has a count
      // of its own.
      rare.Write({{"n", 1}});
      // Not written at the level info, so not counted either.
      for (int i = 0; i < 2000; ++i) belowLevel.Write();
    }
    const size_t total = c.threads * c.each;
    auto entries = cap.Entries();
    const size_t written = std::min<size_t>(total, log::kCappedEntries);
    // The capped entries, the one rare entry and, if something was left out, the summary: 1000 + 1
    // + 1 = 1002 for 1 × 1500, and 999 + 1 + 0 = 1000 for 1 × 999.
    ASSERT_EQ(entries.size(), written + 1 + (c.leftOut > 0)) << total;
    for (size_t i = 0; i < written; ++i) {
      EXPECT_EQ(entries[i].Get("msg"), "Per object finding");
      EXPECT_EQ(entries[i].Get("level"), "error");
    }
    // Only a single thread gives a known order: of 1,500 entries the last one written has n=999,
    // so the first ones are kept. With eight threads the values of n interleave.
    if (c.threads == 1) {
      EXPECT_EQ(entries[written - 1].Get("n"), std::to_string(written - 1));
    }
    // Cuts off the time, which differs from run to run.
    EXPECT_EQ(entries[written].raw.substr(entries[written].raw.find(" level")),
              " level=warning msg=\"Rare finding\" n=1");
    // Without a summary the last entry is the rare one, so the checks below would read the wrong
    // line.
    if (c.leftOut == 0) continue;
    const auto& summary = entries.back();
    EXPECT_EQ(summary.Get("level"), "warning");
    EXPECT_EQ(summary.Get("msg"), "Further log entries left out");
    EXPECT_EQ(summary.Get("message"), "Per object finding");
    EXPECT_EQ(summary.Get("left_out"), std::to_string(c.leftOut));
    EXPECT_EQ(summary.fields.size(), 5u) << summary.raw;
  }
  cap.Clear();
  // More than the cap, but with no period open all 1,200 are written and no summary follows.
  for (int i = 0; i < 1200; ++i) perObject.Write();
  EXPECT_EQ(cap.Find("Per object finding").size(), 1200u);
  EXPECT_TRUE(cap.Find("Further log entries left out").empty());
}

// A muted thread neither writes nor counts its capped entries, inside a period or outside it;
// other threads and other messages are not muted with it.
TEST(LogTest, MutedCappedMessagesAreNeitherWrittenNorCounted) {
  test::LogCapture cap;
  {
    log::CapPeriod load;
    {
      log::MuteCapped mute;
      for (size_t i = 0; i < 1500; ++i) perObject.Write({{"n", i}});
      // The mute belongs to the thread that made it, so this entry is written and counted. Joining
      // here makes it the first of the period, ahead of the 1,000 below.
      std::thread other([] { perObject.Write({{"n", "other"}}); });
      other.join();
      log::Error("not capped");
    }
    for (size_t i = 0; i < 1000; ++i) perObject.Write({{"n", i}});
  }
  // The other thread's entry and 999 of the 1,000 after the mute: 1,001 counted, one left out.
  EXPECT_EQ(cap.Find("Per object finding").size(), 1000u);
  EXPECT_EQ(cap.Find("not capped").size(), 1u);
  auto summary = cap.Find("Further log entries left out");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].Get("left_out"), "1");
  cap.Clear();
  {
    // Outside a period the mute works too and ends with its block: of the two writes only the
    // second is found.
    log::MuteCapped mute;
    perObject.Write();
  }
  perObject.Write();
  EXPECT_EQ(cap.Find("Per object finding").size(), 1u);
}

// GoogleTest runs suites named *DeathTest before the others. The call is made in a child process,
// so its exit doesn't end the test run, and the pattern is searched for in the child's stderr,
// which lets it leave out the time.
TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(log::Fatal("Unable to find registry directory", {{"path", "x"}}),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Unable to find registry directory\" path=x");
}

}  // namespace
}  // namespace morvane
