// The version flags of RIPE-style queries: --list-versions, --show-version N and
// --diff-versions N:M, with the search key after them, and the lines they refuse.
#include "whois/query.hpp"

#include <gtest/gtest.h>

namespace morvane::whois {
namespace {

// Feeds single query lines to ParseRipe and looks at which side of its result comes back, a
// RipeQuery or a QueryError, then asks MayRunLong about lines with the same flags. Unused version
// numbers are expected to be 0, so a plain query and a list both carry 0 and 0.
TEST(RipeQueryTest, VersionFlagsTakeTheirNumbersAndLeaveTheKey) {
  struct Case {
    const char* line;
    VersionQuery versions;
    int version, versionTo;
    const char* search;
  } cases[] = {
      {"--list-versions AS4242420001", VersionQuery::List, 0, 0, "AS4242420001"},
      {"--show-version 3 AS4242420001", VersionQuery::Show, 3, 0, "AS4242420001"},
      {"-T person --show-version 12 EVE-KYVO", VersionQuery::Show, 12, 0, "EVE-KYVO"},
      {"--diff-versions 1:4 10.0.0.0/24", VersionQuery::Diff, 1, 4, "10.0.0.0/24"},
      {"AS4242420001", VersionQuery::None, 0, 0, "AS4242420001"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRipe(c.line);
    const auto* q = std::get_if<RipeQuery>(&parsed);
    // The message reads the error side of the variant, which is valid only because it is evaluated
    // when the check fails.
    ASSERT_NE(q, nullptr) << c.line << ": " << std::get<QueryError>(parsed).text;
    EXPECT_EQ(q->versions, c.versions) << c.line;
    EXPECT_EQ(q->version, c.version) << c.line;
    EXPECT_EQ(q->versionTo, c.versionTo) << c.line;
    EXPECT_EQ(q->search, c.search) << c.line;
  }
}

TEST(RipeQueryTest, VersionFlagsWithoutTheirNumbersOrTogetherAreRefused) {
  // A missing number makes the key stand in its place: "EVE-KYVO" is read as the version and
  // refused. Zero and negative numbers are refused too, and "3" alone is no pair for a comparison.
  // Two version flags together give 109 instead of 111.
  struct Case {
    const char* line;
    int code;
  } cases[] = {
      {"--show-version EVE-KYVO", 111},
      {"--show-version 0 EVE-KYVO", 111},
      {"--show-version -1 EVE-KYVO", 111},
      {"--diff-versions 3 EVE-KYVO", 111},
      {"--diff-versions 1:x EVE-KYVO", 111},
      {"--show-version", 111},
      {"--list-versions --show-version 2 EVE-KYVO", 109},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRipe(c.line);
    const auto* err = std::get_if<QueryError>(&parsed);
    ASSERT_NE(err, nullptr) << c.line;
    EXPECT_EQ(err->code, c.code) << c.line << ": " << err->text;
  }
}

TEST(RipeQueryTest, ShowingAndComparingVersionsRunOnAWorker) {
  // They read versions from git; the list is the index's alone.
  EXPECT_TRUE(MayRunLong("--show-version 2 EVE-KYVO"));
  EXPECT_TRUE(MayRunLong("--diff-versions 1:2 EVE-KYVO"));
  EXPECT_FALSE(MayRunLong("--list-versions EVE-KYVO"));
}

}  // namespace
}  // namespace morvane::whois
