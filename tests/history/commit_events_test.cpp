// What one commit's event says, in the stream's wire form, and the ROA counts of two sets
// compared by content.
#include "history/commit_events.hpp"

#include <gtest/gtest.h>

#include "history/git_log.hpp"

namespace morvane {
namespace {

// Checks how the ROA entries of two states are counted as announced or withdrawn, and how one
// commit is written as a server-sent event. RoaContents reduces a ROA set to ordered, distinct
// contents, the form in which CountRoaChanges is given its two lists here. EventText puts such
// counts beside the object counts of a commit held in a history index.
RoaContent entry(std::string prefix, uint8_t maxLength, std::string asn) {
  return {std::move(prefix), maxLength, std::move(asn)};
}

TEST(CommitEventsTest, RoaCountsCompareByContent) {
  const RoaContent a = entry("10.0.0.0/24", 24, "AS1"), b = entry("10.0.1.0/24", 24, "AS1"),
                   a25 = entry("10.0.0.0/24", 25, "AS1"), a2 = entry("10.0.0.0/24", 24, "AS2");
  struct Case {
    const char* name;
    std::vector<RoaContent> before, after;
    uint64_t announced, withdrawn;
  } cases[] = {
      {"both empty", {}, {}, 0, 0},
      {"all new", {}, {a, b}, 2, 0},
      {"all gone", {a, b}, {}, 0, 2},
      {"unchanged", {a, b}, {a, b}, 0, 0},
      {"one swapped for another", {a}, {b}, 1, 1},
      {"maximum length is content", {a}, {a25}, 1, 1},
      {"origin is content", {a, b}, {a2, b}, 1, 1},
      {"one added among kept", {a, b}, {a, a25, b}, 1, 0},
  };
  // The loop variable is not const because both lists are sorted in place; the cases need not be
  // written in order.
  for (auto& c : cases) {
    std::sort(c.before.begin(), c.before.end());
    std::sort(c.after.begin(), c.after.end());
    RoaCounts got = CountRoaChanges(c.before, c.after);
    EXPECT_EQ(got.announced, c.announced) << c.name;
    EXPECT_EQ(got.withdrawn, c.withdrawn) << c.name;
  }
}

TEST(CommitEventsTest, RoaContentsOfASetAreDistinctAndOrdered) {
  ROA set;
  set.IPv4.push_back(MakePrefixROA("10.0.1.0/24", 24, "AS1", 4));
  set.IPv4.push_back(MakePrefixROA("10.0.0.0/24", 24, "AS1", 4));
  // Two objects giving one entry make one content.
  set.IPv4.push_back(MakePrefixROA("10.0.0.0/24", 24, "AS1", 4));
  set.IPv6.push_back(MakePrefixROA("fd00::/48", 64, "AS2", 6));
  // Four pushed entries give three contents, with the IPv4 pair put in order and the IPv6 entry
  // last.
  std::vector<RoaContent> want = {entry("10.0.0.0/24", 24, "AS1"), entry("10.0.1.0/24", 24, "AS1"),
                                  entry("fd00::/48", 64, "AS2")};
  EXPECT_EQ(RoaContents(set), want);
}

TEST(CommitEventsTest, EventTextIsTheStreamsWireForm) {
  // Object names have 40 hex digits, here 4 + 36; git writes 40 zeros as the new blob of a deleted
  // file.
  const std::string hash = "4215" + std::string(36, '1'), zero(40, '0'), blob(40, 'b');
  LogCommit c;
  c.hash = hash;
  c.time = 1797799213;  // 2026-12-20 20:40:13 UTC
  // The quotes and angle brackets must come out escaped in the JSON. The committer set next does
  // not appear in the expected text.
  c.author = "Ann \"A\" <Author>";
  c.committer = "Carl";
  c.subject = "Routes: one added, one changed";
  c.changes = {{'A', "data/route/10.0.0.0_24", blob},
               {'A', "data/route/10.0.1.0_24", blob},
               {'M', "data/route6/fd00::_48", blob},
               {'D', "data/person/X", zero},
               {'M', "data/filter.txt", blob},  // no object: not counted
               {'A', "README", blob}};
  HistoryBuilder b(nullptr);
  b.Add(c);
  // The single commit added has number 0. Its ROA counts are passed to EventText by the caller,
  // while the object counts 2, 1 and 1 come from the changes listed above.
  auto index = b.Finish();
  EXPECT_EQ(
      EventText(*index, 0, {.announced = 3, .withdrawn = 1}),
      "id: " + hash + "\ndata: {\"commit\":\"" + hash +
          "\",\"time\":\"2026-12-20T20:40:13Z\",\"author\":\"Ann \\\"A\\\" \\u003cAuthor\\u003e\","
          "\"subject\":\"Routes: one added, one changed\","
          "\"objects\":{\"added\":2,\"modified\":1,\"deleted\":1},"
          "\"roa\":{\"announced\":3,\"withdrawn\":1}}\n\n");
}

}  // namespace
}  // namespace morvane
