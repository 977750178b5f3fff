// Full and incremental transfers of prepared zones, the differences they are made of, and the
// serial derived from the first-parent line.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "dnsserver/dns_message.hpp"
#include "dnsserver/serial.hpp"
#include "dnsserver/served_zone.hpp"
#include "platform/serial.hpp"
#include "support/support.hpp"

namespace morvane::dnsserver {
namespace {

ZoneSettings settings() {
  ZoneSettings s;
  EXPECT_EQ(ParseSOA("a.root. hostmaster.kyvo. 3600 600 1209600 300", s), "");
  EXPECT_EQ(ParseApexNS("a.root=172.20.0.1", s), "");
  return s;
}

// `n` delegations, each with one name server and its glue; `changed` renames the glue's
// address of delegation 0.
DNSZone delegations(int n, bool changed = false) {
  DNSZone z;
  for (int i = 0; i < n; ++i) {
    std::string tld = "tld" + std::to_string(i);
    z.AddRecord(tld, "NS", "ns." + tld + ".", "");
    z.AddRecord("ns." + tld, "A", (i == 0 && changed) ? "172.20.9.9" : "172.20.0.1", "");
  }
  return z;
}

std::shared_ptr<const ServedZone> build(const DNSZone& z, uint32_t serial,
                                        const ServedZone* previous, size_t depth = 16) {
  ZoneSettings s = settings();
  return BuildServedZone(BuildRecords(z, s), s, serial, std::to_string(serial), previous,
                         Keep{depth});
}

// Every record of the transfer's messages, as (owner, type, rdata) texts.
std::vector<std::string> records(const Transfer& t) {
  std::vector<std::string> out;
  for (size_t i = 0; i < t.size(); ++i) {
    auto a = test::ReadAnswer(t[i]);
    EXPECT_TRUE(a) << "message " << i;
    if (!a) continue;
    EXPECT_EQ(a->qname.empty(), i != 0) << "only the first message has the question";
    EXPECT_TRUE(a->AA());
    // Names in the data may be compressed: NS by its target, SOA by its numbers.
    for (const auto& r : a->answer) {
      std::string data = r.type == dnswire::kNS    ? r.target
                         : r.type == dnswire::kSOA ? r.rdata.substr(r.rdata.size() - 20)
                                                   : r.rdata;
      out.push_back(r.owner + " " + std::to_string(r.type) + " " + data);
    }
  }
  return out;
}

TEST(DNSTransfer, FullTransferInMessagesBelowThePointerRange) {
  auto z = build(delegations(3000), 7, nullptr);
  ASSERT_GT(z->axfr->size(), 1u);
  for (const std::string& m : *z->axfr) EXPECT_LT(m.size(), 17000u);
  auto rrs = records(*z->axfr);
  ASSERT_EQ(rrs.size(), 6000u + 2 + 2);  // the SOA twice, the apex NS and its glue
  EXPECT_EQ(rrs.front(), rrs.back());
  EXPECT_EQ(rrs.front().substr(0, 4), ". 6 ");
}

// An IXFR from an older serial, applied to that serial's records, gives the current ones.
TEST(DNSTransfer, IncrementalFromEachKeptSerial) {
  auto v1 = build(delegations(5), 10, nullptr);
  auto v2 = build(delegations(6), 11, v1.get());
  auto v3 = build(delegations(6, true), 12, v2.get());
  ASSERT_EQ(v3->ixfr.size(), 2u);
  for (auto [from, zone] : {std::pair{10u, v1}, std::pair{11u, v2}}) {
    SCOPED_TRACE(from);
    const Transfer* t = v3->IncrementalFrom(from);
    ASSERT_TRUE(t);
    auto seq = records(*t);
    std::set<std::string> have;
    for (const auto& r : records(*zone->axfr))
      if (r.substr(0, 4) != ". 6 ") have.insert(r);
    // SOA(new), SOA(old), removed..., SOA(new), added..., SOA(new).
    ASSERT_GE(seq.size(), 4u);
    EXPECT_EQ(seq[0], seq.back());
    size_t i = 2;
    for (; seq[i] != seq[0]; ++i) EXPECT_EQ(have.erase(seq[i]), 1u) << seq[i];
    for (++i; i + 1 < seq.size(); ++i) EXPECT_TRUE(have.insert(seq[i]).second) << seq[i];
    std::set<std::string> want;
    for (const auto& r : records(*v3->axfr))
      if (r.substr(0, 4) != ". 6 ") want.insert(r);
    EXPECT_EQ(have, want);
  }
  EXPECT_EQ(v3->IncrementalFrom(9), nullptr);
  EXPECT_EQ(v3->IncrementalFrom(12), nullptr);
}

TEST(DNSTransfer, HistoryBoundedByDepthAndZoneSize) {
  auto z = build(delegations(2), 1, nullptr, 2);
  for (uint32_t s = 2; s <= 5; ++s) z = build(delegations(2 + s % 2), s, z.get(), 2);
  EXPECT_EQ(z->ixfr.size(), 2u);
  EXPECT_TRUE(z->IncrementalFrom(4));
  EXPECT_TRUE(z->IncrementalFrom(3));
  // A change larger than the zone is dropped: the whole zone is smaller.
  auto big = build(delegations(50), 6, nullptr);
  auto small = build(delegations(1), 7, big.get());
  EXPECT_TRUE(small->ixfr.empty());
}

TEST(DNSTransfer, ComposeIsTheDifferenceOfTheEnds) {
  std::mt19937 random(7);
  auto set = [&] {
    std::vector<RR> out;
    for (int i = 0; i < 40; ++i)
      if (random() % 2) out.push_back(RR{std::string(1, static_cast<char>(i)), 1, 1, ""});
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    auto a = set(), b = set(), c = set();
    Delta composed = Compose(Difference(a, b), Difference(b, c));
    Delta direct = Difference(a, c);
    EXPECT_EQ(composed.added, direct.added);
    EXPECT_EQ(composed.removed, direct.removed);
  }
}

TEST(DNSSerial, AlongTheFirstParentLine) {
  struct Case {
    std::vector<int64_t> times;
    uint32_t serial;
  } cases[] = {
      {{}, 1},
      {{1700000000}, 1700000000},
      {{1700000000, 1700000100}, 1700000100},
      {{1700000000, 1700000000, 1700000000}, 1700000002},  // one second, three commits
      {{1700000500, 1700000000}, 1700000501},              // a clock that went back
      {{0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(SerialAlong(c.times), c.serial);
  EXPECT_TRUE(SerialBefore(0xfffffff0u, 5));
  EXPECT_FALSE(SerialBefore(5, 5));
  EXPECT_FALSE(SerialBefore(6, 5));
}

// From git: three commits, the last with a committer date before the second's. A full clone
// follows the line; a shallow clone of depth one starts at the tip, whose serial is then its
// committer time.
TEST(DNSSerial, FromGitFullAndShallow) {
  namespace t = ::morvane::test;
  t::TempDir dir;
  const std::string repo = dir.path() + "/repo";
  ASSERT_EQ(t::Shell("git init -q -b master " + repo), 0);
  for (const char* date : {"1700000000 +0000", "1700000500 +0000", "1700000100 +0000"}) {
    t::WriteFile(repo + "/file", date);
    ASSERT_EQ(t::Shell(t::GitIn(repo, "add -A") + " && GIT_COMMITTER_DATE='" + date + "' " +
                       t::GitIn(repo, "commit -qm x")),
              0);
  }
  std::string error;
  EXPECT_EQ(CommitSerial("/usr/bin/git", repo, "HEAD", error), 1700000501u) << error;
  EXPECT_EQ(CommitSerial("/usr/bin/git", repo, "HEAD~1", error), 1700000500u) << error;
  const std::string shallow = dir.path() + "/shallow";
  ASSERT_EQ(t::Shell("git clone -q --depth 1 file://" + repo + " " + shallow), 0);
  EXPECT_EQ(CommitSerial("/usr/bin/git", shallow, "HEAD", error), 1700000100u) << error;
  EXPECT_FALSE(
      CommitSerial("/usr/bin/git", repo, "0000000000000000000000000000000000000000", error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace morvane::dnsserver
