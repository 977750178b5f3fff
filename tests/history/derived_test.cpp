// The changes of the ROA set and the root zone between commits of the scripted history of
// tests/fixtures/derived, checked against both commits compiled from scratch (each checked out
// and loaded as the server loads a working copy), and the causes named for each change.
#include "history/derived.hpp"

#include <gtest/gtest.h>

#include <set>

#include "dns/builder.hpp"
#include "history/history_fixture.hpp"
#include "history/indexer.hpp"
#include "registry/loader.hpp"
#include "roa/current.hpp"

namespace morvane {
namespace {

using RoaSet = std::set<RoaContent>;
using ZoneSet = std::set<RecordContent>;

// Compares two ways to find what changed in the ROA set and the root zone between commits. One
// unpacks both commits, loads them as registries and subtracts the resulting sets; the other reads
// the commits' data through the history index and lets DiffRoa or DiffZone find the changes. SetUp
// has to build the scripted repository and index it before a helper can use commit numbers. The
// first test checks the changed contents over all ranges, the second the causes reported for
// chosen commits.
template <typename Content>
std::set<Content> contents(const std::vector<DerivedChange<Content>>& list) {
  std::set<Content> out;
  for (const auto& c : list) out.insert(c.content);
  return out;
}

// What a holds and b does not: with the later set as a it gives the additions, with the earlier
// one the removals. std::set_difference needs sorted input, which std::set provides.
template <typename T>
std::set<T> minus(const std::set<T>& a, const std::set<T>& b) {
  std::set<T> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

class DerivedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::Shell("'" + test::FixturePath("derived") + "/make_history.sh' '" + repo +
                          "' >/dev/null"),
              0);
    ASSERT_TRUE(indexer.Update(test::Git(repo, "rev-parse HEAD"))) << indexer.LastError();
    index = indexer.Current()->index;
  }
  // The anchors keep a subject from matching a longer one that contains it. The subject must fit
  // exactly one commit, as the output is looked up as a single hash.
  uint32_t commitOf(const std::string& subject) {
    uint32_t c = 0;
    std::string hash = test::Git(repo, "log --format=%H --grep='^" + subject + "$'");
    EXPECT_EQ(index->FindCommit(hash, c), HistoryIndex::Found::Yes) << subject;
    return c;
  }
  // The commit checked out on its own and loaded from scratch.
  std::shared_ptr<Registry> fromScratch(uint32_t c) {
    // The directory is named after the commit number, and roaFromScratch builds the same path
    // again, so the two must agree. A second call for a commit unpacks the same files over the
    // first.
    std::string dir = tmp.path() + "/c" + std::to_string(c);
    EXPECT_EQ(test::Shell("mkdir -p '" + dir + "' && git -C '" + repo + "' archive " +
                          index->Hex(c) + " | tar -x -C '" + dir + "'"),
              0);
    return LoadRegistry(dir + "/data", index->Hex(c), dir);
  }
  RoaSet roaFromScratch(uint32_t c) {
    // Has to run before BuildROA, which is given the data directory that this call unpacks.
    auto reg = fromScratch(c);
    auto set = BuildROA(*reg, tmp.path() + "/c" + std::to_string(c) + "/data");
    // A set, so that two route objects giving the same entry count once, as in the changes it is
    // compared with.
    RoaSet out;
    for (const auto* list : {&set->IPv4, &set->IPv6})
      for (const PrefixROA& e : *list) out.insert({e.Prefix, e.MaxLen, e.ASN});
    return out;
  }
  // The comment is part of a record's content, so a record whose comment alone differs counts as
  // one removed and one added.
  ZoneSet zoneFromScratch(uint32_t c) {
    ZoneSet out;
    auto built = BuildRootZone(*fromScratch(c));
    for (const DNSRecord& r : built->zone.Records)
      out.insert({r.Name, r.Type, r.Content, r.Comment});
    return out;
  }
  // Index 0 is the earlier side and 1 the later; exchanging them would turn additions into
  // removals. Both sides are moved into DiffRoa and cannot be used afterwards.
  DerivedChanges<RoaContent> roaChanges(uint32_t from, uint32_t to) {
    CommitData data[2];
    RoaSide sides[2];
    const std::string_view types[] = {"route", "route6"};
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(ReadCommitData(*index, i == 0 ? from : to, blobs, types, {}, true, data[i]));
      EXPECT_TRUE(CompileRoaSide(data[i], sides[i]));
    }
    return DiffRoa(*index, from, to, std::move(sides[0]), std::move(sides[1]));
  }
  DerivedChanges<RecordContent> zoneChanges(uint32_t from, uint32_t to) {
    CommitData data[2];
    const std::string_view types[] = {"domain", "inetnum", "inet6num"};
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(
          ReadCommitData(*index, i == 0 ? from : to, blobs, types, RootZoneReads, false, data[i]));
    return DiffZone(*index, from, to, CompileZoneSide(data[0]), CompileZoneSide(data[1]));
  }

  // The order of these members matters: repo is built from tmp, and the indexer and the blob
  // reader from repo. Destruction runs the other way, so the directory outlives its readers.
  test::TempDir tmp;
  std::string repo = tmp.path() + "/registry";
  HistoryIndexer indexer{"/usr/bin/git", repo};
  BlobReader blobs{"/usr/bin/git", repo};
  std::shared_ptr<const HistoryIndex> index;
};

TEST_F(DerivedTest, EveryRangeIsTheDifferenceOfBothCommitsCompiledFromScratch) {
  const uint32_t n = index->Commits();
  std::vector<RoaSet> roa;
  std::vector<ZoneSet> zone;
  // Compiled once per commit before the pairs are formed, since n commits give n(n+1)/2 ranges: 10
  // for 4 commits.
  for (uint32_t c = 0; c < n; ++c) {
    roa.push_back(roaFromScratch(c));
    zone.push_back(zoneFromScratch(c));
  }
  for (uint32_t from = 0; from < n; ++from) {
    // Starts at from itself, so a range of one commit against itself is covered too and must show
    // no change.
    for (uint32_t to = from; to < n; ++to) {
      auto r = roaChanges(from, to);
      EXPECT_EQ(contents(r.added), minus(roa[to], roa[from])) << from << ".." << to;
      EXPECT_EQ(contents(r.removed), minus(roa[from], roa[to])) << from << ".." << to;
      auto z = zoneChanges(from, to);
      EXPECT_EQ(contents(z.added), minus(zone[to], zone[from])) << from << ".." << to;
      EXPECT_EQ(contents(z.removed), minus(zone[from], zone[to])) << from << ".." << to;
    }
  }
  // The history changes each of them somewhere.
  EXPECT_NE(roa.front(), roa.back());
  EXPECT_NE(zone.front(), zone.back());
}

using Causes = std::vector<std::string>;
// Keyed by content, so the expectations do not depend on the order of the changes; the order of
// causes within one change still counts.
template <typename Content>
std::map<Content, Causes> causes(const std::vector<DerivedChange<Content>>& list) {
  std::map<Content, Causes> out;
  for (const auto& c : list) out[c.content] = c.causes;
  return out;
}

TEST_F(DerivedTest, EachChangeNamesTheObjectOrTheFilterListThatMadeIt) {
  // Compares a commit with the one numbered just before it. The subject must not be that of commit
  // 0, where c - 1 would wrap around.
  auto step = [&](const std::string& subject) {
    const uint32_t c = commitOf(subject);
    return roaChanges(c - 1, c);
  };
  using M = std::map<RoaContent, Causes>;
  auto added = step("add a route");
  EXPECT_EQ(causes(added.added),
            (M{{{"172.20.20.0/24", 29, "AS4242420020"}, {"route/172.20.20.0_24"}}}));
  EXPECT_TRUE(added.removed.empty());
  // The origin is part of the content, so one edited object shows as an entry removed and another
  // added, both with that object as cause.
  auto origin = step("change an origin");
  EXPECT_EQ(causes(origin.added),
            (M{{{"172.20.0.0/24", 29, "AS4242420099"}, {"route/172.20.0.0_24"}}}));
  EXPECT_EQ(causes(origin.removed),
            (M{{{"172.20.0.0/24", 29, "AS4242420001"}, {"route/172.20.0.0_24"}}}));
  auto deleted = step("delete a route");
  EXPECT_TRUE(deleted.added.empty());
  // The loop below would prove nothing on an empty list.
  ASSERT_FALSE(deleted.removed.empty());
  for (const auto& c : deleted.removed) EXPECT_EQ(c.causes, Causes{"route/172.20.3.0_24"});
  // Every entry of the rule's maximum length 29 is now one of 28, by the filter list alone.
  auto filter = step("change a filter rule");
  ASSERT_FALSE(filter.added.empty());
  ASSERT_EQ(filter.added.size(), filter.removed.size());
  for (const auto* list : {&filter.added, &filter.removed})
    for (const auto& c : *list) EXPECT_EQ(c.causes, Causes{"filter.txt"}) << c.content.prefix;
  EXPECT_EQ(filter.added[0].content.maxLength, 28);
  // A second object giving an entry changes nothing; deleting the first then withdraws nothing.
  auto twin = step("add a second route of one entry");
  EXPECT_TRUE(twin.added.empty() && twin.removed.empty());
  auto first = step("delete the first route of that entry");
  EXPECT_TRUE(first.added.empty() && first.removed.empty());
  // Over the whole range, each change by every object that made it.
  auto all = roaChanges(0, index->Commits() - 1);
  // Looking up a content that is missing yields an empty cause list, so the comparison fails
  // instead of throwing.
  auto byContent = causes(all.added);
  // Only the two ends of the range count. The entry first came with maximum length 29 from another
  // object, but at the end it has 28 and the twin alone gives it, so neither that object nor the
  // filter list is named.
  EXPECT_EQ(byContent[(RoaContent{"172.20.20.0/24", 28, "AS4242420020"})],
            Causes{"route/172.20.20.0_24-twin"});
  EXPECT_EQ(byContent[(RoaContent{"172.20.0.0/24", 28, "AS4242420099"})],
            Causes{"route/172.20.0.0_24"});

  const uint32_t ns = commitOf("change a name server");
  auto z = zoneChanges(ns - 1, ns);
  using Z = std::map<RecordContent, Causes>;
  EXPECT_EQ(causes(z.added), (Z{{{"ns.lab", "A", "172.22.1.2", "Forward Zone"}, {"domain/lab"}}}));
  EXPECT_EQ(causes(z.removed),
            (Z{{{"ns.lab", "A", "172.22.1.1", "Forward Zone"}, {"domain/lab"}}}));
  // Up to the commit before, no record was added to the zone; removals in that range are not
  // checked here.
  EXPECT_TRUE(zoneChanges(0, ns - 1).added.empty());
}

}  // namespace
}  // namespace morvane
