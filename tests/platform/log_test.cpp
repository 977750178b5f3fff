#include "platform/log.hpp"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    std::string out;
    log::AppendValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LogTest, LineFormSortsFieldsAfterTimeLevelMsg) {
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
  for (const auto& c : cases) EXPECT_EQ(log::ParseLevel(c.word), c.level) << c.word;
}

TEST(LogTest, LevelFiltersEntries) {
  test::LogCapture cap;
  log::SetLevel(log::Level::Warning);
  log::Info("hidden");
  log::Warn("shown", {{"k", "v"}});
  log::Error("also shown");
  log::SetLevel(log::Level::Info);
  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Get("msg"), "shown");
  EXPECT_EQ(entries[0].Get("level"), "warning");
  EXPECT_EQ(entries[0].Get("k"), "v");
  EXPECT_EQ(entries[1].Get("level"), "error");
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(log::Fatal("Unable to find registry directory", {{"path", "x"}}),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Unable to find registry directory\" path=x");
}

}  // namespace
}  // namespace morvane
