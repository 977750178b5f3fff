// The answers of a prepared zone: apex, referrals with DS and glue behind questions of any
// length and case, the parent's DS, negative answers, truncation and EDNS.
#include "dnsserver/answer.hpp"

#include <gtest/gtest.h>

#include "dnsserver/dns_message.hpp"

namespace morvane::dnsserver {
namespace {

using test::Query;
using test::ReadAnswer;

// Both parsers return an empty string on success. a.root gets an IPv4 and an IPv6 address and
// b.root none, which is why the apex NS answer expects two records and two additional ones.
ZoneSettings settings() {
  ZoneSettings s;
  EXPECT_EQ(ParseSOA("a.root. hostmaster.kyvo. 3600 600 1209600 300", s), "");
  EXPECT_EQ(ParseApexNS("a.root=172.20.0.1,a.root=fd42::1,b.root", s), "");
  return s;
}

// The delegation of kyvo has two name servers and one DS, but only one server has an address here,
// so its referral carries three authority records and one glue record. hack has neither DS nor
// glue.
DNSZone rootZone() {
  DNSZone z;
  z.AddRecord("kyvo", "NS", "a.delegation-servers.kyvo.", "");
  z.AddRecord("a.delegation-servers.kyvo", "A", "172.20.0.53", "");
  z.AddRecord("kyvo", "NS", "b.delegation-servers.kyvo.", "");
  z.AddRecord("kyvo", "DS", "19086 13 2 e323ce54b7115c02f44d7e40c78fec45", "");
  z.AddRecord("delegation-servers.kyvo", "NS", "a.delegation-servers.kyvo.", "");
  z.AddRecord("a.delegation-servers.kyvo", "A", "172.20.0.53", "");  // the same glue twice
  z.AddRecord("hack", "NS", "ns1.hack.example.", "");
  z.AddRecord("lab", "A", "not an address", "");
  return z;
}

std::shared_ptr<const ServedZone> served() {
  ZoneSettings s = settings();
  // The null pointer means that there is no previous zone to take differences from.
  return BuildServedZone(BuildRecords(rootZone(), s), s, 2026122101, "c1", nullptr, {});
}

// Takes a query through the whole path: parse, answer into a buffer of at most `limit` bytes, then
// read the result back with the test's own reader. `outcome` is set by AnswerQuery.
test::Answer ask(const ServedZone& z, const std::string& q, Outcome& outcome,
                 size_t limit = 65535) {
  dnswire::Query parsed;
  EXPECT_EQ(dnswire::ParseQuery(q, parsed), dnswire::Parsed::Ok);
  char out[65535];
  size_t n = AnswerQuery(z, parsed, out, limit, outcome);
  auto a = ReadAnswer(std::string_view(out, n));
  EXPECT_TRUE(a.has_value());
  // An unreadable answer has already failed the test; the empty one lets the caller's checks go on
  // without touching an empty optional.
  return a.value_or(test::Answer{});
}

// One question and what its answer must hold; `an`, `ns` and `ar` are the record counts of the
// answer, authority and additional sections.
struct Case {
  const char* name;
  uint16_t type;
  Outcome outcome;
  uint8_t rcode;
  bool aa;
  size_t an, ns, ar;
};

TEST(DNSAnswer, ByName) {
  auto z = served();
  // Referrals are not authoritative, while answers and both negative outcomes are. A negative
  // answer has one authority record. a.delegation-servers.kyvo lies below two delegations, and its
  // three authority records show that the upper one, kyvo, is used: the lower one has a single NS.
  // A DS question at a delegation is answered from this zone and not referred.
  const Case cases[] = {
      {".", dnswire::kSOA, Outcome::Answer, 0, true, 1, 0, 0},
      {".", dnswire::kNS, Outcome::Answer, 0, true, 2, 0, 2},
      {".", dnswire::kA, Outcome::NoData, 0, true, 0, 1, 0},
      {"kyvo", dnswire::kA, Outcome::Referral, 0, false, 0, 3, 1},
      {"www.shop.KYVO.", dnswire::kAAAA, Outcome::Referral, 0, false, 0, 3, 1},
      // Below the kyvo delegation the zone's other records of the name are not answers.
      {"a.delegation-servers.kyvo", dnswire::kA, Outcome::Referral, 0, false, 0, 3, 1},
      {"kyvo", dnswire::kDS, Outcome::Answer, 0, true, 1, 0, 0},
      {"hack", dnswire::kDS, Outcome::NoData, 0, true, 0, 1, 0},
      {"x.hack", dnswire::kNS, Outcome::Referral, 0, false, 0, 1, 0},
      {"root", dnswire::kA, Outcome::NoData, 0, true, 0, 1, 0},  // above a.root: no data
      {"a.root", dnswire::kAAAA, Outcome::Answer, 0, true, 1, 0, 0},
      {"lab", dnswire::kA, Outcome::NXDomain, 3, true, 0, 1, 0},  // its only record is no DNS
      {"example", dnswire::kNS, Outcome::NXDomain, 3, true, 0, 1, 0},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the expectations below are the same for all rows.
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    Outcome outcome;
    test::Answer a = ask(*z, Query(c.name, c.type), outcome);
    EXPECT_EQ(outcome, c.outcome);
    // The ID that the Query helper writes into each message.
    EXPECT_EQ(a.id, 0x1234);
    EXPECT_EQ(a.Rcode(), c.rcode);
    EXPECT_EQ(a.AA(), c.aa);
    EXPECT_TRUE(a.flags & dnswire::kRD);  // as asked
    EXPECT_EQ(a.answer.size(), c.an);
    EXPECT_EQ(a.authority.size(), c.ns);
    EXPECT_EQ(a.additional.size(), c.ar);
  }
}

// The referral's names survive the move behind a longer question written in another case.
TEST(DNSAnswer, ReferralBehindLongQuestion) {
  auto z = served();
  Outcome outcome;
  test::Answer a = ask(*z, Query("A.Very.Long.Name.Below.Shop.KyVo", dnswire::kA), outcome);
  // The name was asked in mixed case and is read back in lower case.
  EXPECT_EQ(a.qname, "a.very.long.name.below.shop.kyvo.");
  // The entries are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(a.authority.size(), 3u);
  EXPECT_EQ(a.authority[0].owner, "kyvo.");
  EXPECT_EQ(a.authority[0].target, "a.delegation-servers.kyvo.");
  EXPECT_EQ(a.authority[1].target, "b.delegation-servers.kyvo.");
  EXPECT_EQ(a.authority[2].type, dnswire::kDS);
  ASSERT_EQ(a.additional.size(), 1u);
  EXPECT_EQ(a.additional[0].owner, "a.delegation-servers.kyvo.");
  // The bytes of 172.20.0.53. The length is given because the third byte is zero and would
  // otherwise end the string.
  EXPECT_EQ(a.additional[0].rdata, std::string("\xac\x14\x00\x35", 4));
}

TEST(DNSAnswer, TruncatedOverTheLimitAndEDNS) {
  auto z = served();
  Outcome outcome;
  std::string q = Query("www.kyvo", dnswire::kA);
  // The referral fits into 512 bytes, so the later truncation comes from the smaller limit alone.
  test::Answer full = ask(*z, q, outcome, 512);
  EXPECT_FALSE(full.TC());
  // The query is 26 bytes: 12 of header, 10 of name, 4 of type and class. The limit of 46 thus
  // leaves 20 bytes after the question, too few for the three authority records.
  test::Answer cut = ask(*z, q, outcome, q.size() + 20);
  EXPECT_EQ(outcome, Outcome::Truncated);
  EXPECT_TRUE(cut.TC());
  EXPECT_TRUE(cut.authority.empty());
  // Truncation drops the records but keeps the question.
  EXPECT_EQ(cut.qname, "www.kyvo.");

  test::Answer edns = ask(*z, Query("www.kyvo", dnswire::kA, 1, 4096), outcome);
  ASSERT_FALSE(edns.additional.empty());
  // The OPT record is expected last, behind the glue.
  EXPECT_EQ(edns.additional.back().type, dnswire::kOPT);
  dnswire::Query parsed;
  std::string big = Query("www.kyvo", dnswire::kA, 1, 4096);
  ASSERT_EQ(dnswire::ParseQuery(big, parsed), dnswire::Parsed::Ok);
  // The client offers 4096 bytes, but the limit used for UDP is held to 1232.
  EXPECT_EQ(UDPLimit(parsed), 1232u);
}

TEST(DNSAnswer, RcodeAnswersEchoTheQuestion) {
  dnswire::Query q;
  std::string m = Query("version.bind", 16, 3);
  ASSERT_EQ(dnswire::ParseQuery(m, q), dnswire::Parsed::Ok);
  char out[512];
  // AnswerRcode fills `out` and returns the length, which sizes the view. Its second argument
  // decides whether the question is repeated.
  auto a = ReadAnswer(std::string_view(out, AnswerRcode(q, true, dnswire::kRefused, out)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Rcode(), dnswire::kRefused);
  EXPECT_EQ(a->qname, "version.bind.");
  auto bare = ReadAnswer(std::string_view(out, AnswerRcode(q, false, dnswire::kFormErr, out)));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Rcode(), dnswire::kFormErr);
  // With no question in the message the reader leaves the name empty.
  EXPECT_EQ(bare->qname, "");
}

}  // namespace
}  // namespace morvane::dnsserver

namespace morvane::dnsserver {
namespace {

TEST(DNSZoneSettings, SOAAndApexNS) {
  // Blanks and commas both separate the parts, in either text. The refused rows cover a missing or
  // non-numeric SOA number, an empty label, an empty server list, the root as a server and an
  // address part above 255. Each pairs one bad text with one that the first row accepts.
  struct Case {
    const char* soa;
    const char* ns;
    bool ok;
  } cases[] = {
      {"a.root. hostmaster.kyvo. 3600 600 1209600 300", "a.root", true},
      {"a.root.,hostmaster.kyvo.,3600,600,1209600,300", "a.root=172.20.0.1 b.root=fd42::1", true},
      {"a.root. hostmaster.kyvo. 3600 600 1209600", "a.root", false},
      {"a.root. hostmaster.kyvo. 3600 600 1209600 x", "a.root", false},
      {"a..root. hostmaster.kyvo. 3600 600 1209600 300", "a.root", false},
      {"a.root. hostmaster.kyvo. 3600 600 1209600 300", "", false},
      {"a.root. hostmaster.kyvo. 3600 600 1209600 300", ".", false},
      {"a.root. hostmaster.kyvo. 3600 600 1209600 300", "a.root=172.20.0.300", false},
  };
  for (const Case& c : cases) {
    ZoneSettings s;
    // ParseApexNS runs only when the SOA text was accepted.
    const bool ok = ParseSOA(c.soa, s).empty() && ParseApexNS(c.ns, s).empty();
    EXPECT_EQ(ok, c.ok) << c.soa << " / " << c.ns;
  }
  ZoneSettings s;
  // Three entries give two servers: names are matched without regard to case, so A.Root adds its
  // address to a.root.
  ASSERT_EQ(ParseApexNS("a.root=172.20.0.1,A.Root=fd42::1,b.root", s), "");
  ASSERT_EQ(s.apexNS.size(), 2u);
  EXPECT_EQ(s.apexNS[0].glue.size(), 2u);
  EXPECT_TRUE(s.apexNS[1].glue.empty());
}

}  // namespace
}  // namespace morvane::dnsserver
