// The codec: names from the registry's texts, the parse of queries good and bad, and the
// transaction signature's check of what it signed.
#include "dnsserver/wire.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "dnsserver/dns_message.hpp"
#include "dnsserver/rate_limit.hpp"
#include "dnsserver/tsig.hpp"

namespace morvane::dnsserver {
namespace {

using namespace std::string_literals;

TEST(DNSWire, NamesFromText) {
  // `wire` is the encoded name, or none when the text must be refused. The escapes are octal: \22
  // is the length 18 of delegation-servers and \77 is 63, the longest label allowed. The s suffix
  // keeps the zero byte that ends each name.
  struct Case {
    std::string text;
    std::optional<std::string> wire;
  } cases[] = {
      {"", "\0"s},
      {".", "\0"s},
      {"KYVO", "\4kyvo\0"s},
      {"a.Delegation-Servers.kyvo.", "\1a\22delegation-servers\4kyvo\0"s},
      {"a..kyvo", std::nullopt},
      {".kyvo", std::nullopt},
      {"kyvo..", std::nullopt},
      {"two words", std::nullopt},
      {"back\\slash", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {std::string(63, 'a'), "\77"s + std::string(63, 'a') + "\0"s},
  };
  for (const Case& c : cases) EXPECT_EQ(dnswire::NameFromText(c.text), c.wire) << c.text;
  std::string longName;
  // 64 labels of four bytes each make 256, and the root's byte makes 257.
  for (int i = 0; i < 64; ++i) longName += "abc.";
  EXPECT_EQ(dnswire::NameFromText(longName), std::nullopt);  // over 255 bytes
}

TEST(DNSWire, QueriesGoodAndBad) {
  const std::string good = test::Query("kyvo", dnswire::kSOA);
  // Overwrites bytes in place, so the length stays the same. Offset 2 holds the flags, 4, 6 and 10
  // the question, answer and additional counts, and 12 the first byte of the name.
  auto with = [&](size_t at, std::string bytes) {
    std::string m = good;
    m.replace(at, bytes.size(), bytes);
    return m;
  };
  std::string twoOPT = test::Query("kyvo", 1, 1, 1232);
  twoOPT[11] = 2;
  // The OPT record without options is 11 bytes long, so this repeats it whole. The count is raised
  // to 2 to match; otherwise the copy would only be stray bytes at the end.
  twoOPT += twoOPT.substr(twoOPT.size() - 11);
  // A message with less than the 12 header bytes, or one that is itself a response, gets no reply
  // at all; the other bad ones have a usable header and give FormErr. The claimed records are
  // counted in the header, but no bytes for them follow.
  struct Case {
    const char* what;
    std::string msg;
    dnswire::Parsed want;
  } cases[] = {
      {"good", good, dnswire::Parsed::Ok},
      {"EDNS", test::Query("kyvo", 1, 1, 1232), dnswire::Parsed::Ok},
      {"empty", "", dnswire::Parsed::Drop},
      {"short header", good.substr(0, 11), dnswire::Parsed::Drop},
      {"a response", with(2, "\x80"), dnswire::Parsed::Drop},
      {"no question", with(4, "\0\0"s), dnswire::Parsed::FormErr},
      {"two questions", with(4, "\0\2"s), dnswire::Parsed::FormErr},
      {"question cut", good.substr(0, good.size() - 2), dnswire::Parsed::FormErr},
      {"name cut", good.substr(0, 14), dnswire::Parsed::FormErr},
      {"compressed question", with(12, "\xc0\x0c"), dnswire::Parsed::FormErr},
      {"label type 01", with(12, "\x44"), dnswire::Parsed::FormErr},
      {"an answer claimed", with(6, "\0\1"s), dnswire::Parsed::FormErr},
      {"an additional claimed", with(10, "\0\1"s), dnswire::Parsed::FormErr},
      {"two EDNS records", twoOPT, dnswire::Parsed::FormErr},
  };
  for (const Case& c : cases) {
    dnswire::Query q;
    EXPECT_EQ(dnswire::ParseQuery(c.msg, q), c.want) << c.what;
  }
  dnswire::Query q;
  ASSERT_EQ(dnswire::ParseQuery(good, q), dnswire::Parsed::Ok);
  // The parsed name is in wire form, not text.
  EXPECT_EQ(q.qname, "\4kyvo\0"s);
  EXPECT_EQ(q.qtype, dnswire::kSOA);
  EXPECT_FALSE(q.edns);
}

TEST(DNSWire, IXFRRequestNamesItsSerial) {
  std::string m = test::Query(".", dnswire::kIXFR);
  m[9] = 1;  // one authority record: the client's SOA, its owner compressed to the question
  // The pointer leads to offset 12, where the question's name starts; type 6, class 1 and a zero
  // TTL follow.
  m += "\xc0\x0c"s + "\0\6\0\1\0\0\0\0"s;
  // Two root names of one byte each, the serial 0x2a, which is 42, and zeros for the four
  // remaining 32-bit numbers.
  std::string rdata = "\0\0"s + "\0\0\0\x2a"s + std::string(16, '\0');
  dnswire::Append16(m, static_cast<uint16_t>(rdata.size()));
  m += rdata;
  dnswire::Query q;
  ASSERT_EQ(dnswire::ParseQuery(m, q), dnswire::Parsed::Ok);
  EXPECT_EQ(q.ixfrSerial, 42u);
}

// A request signed as a client signs it, computed here from the record's definition.
std::string signRequest(const TSIGKey& key, std::string msg, uint64_t time) {
  // The algorithm as a wire name: 0x0b is its length of 11.
  const std::string algorithm = "\x0bhmac-sha256\0"s;
  // The signing time is a 48-bit field. Its upper 16 bits are written as zero here, so `time` must
  // fit into 32 bits. The 300 appended below is the number of seconds by which the clocks may
  // differ.
  std::string timers = "\0\0"s;
  dnswire::Append32(timers, static_cast<uint32_t>(time));
  dnswire::Append16(timers, 300);
  // The MAC covers the message as it was before the signature record was added, then the key name,
  // class, TTL, algorithm, times, and a zero error and other length.
  std::string covered = msg + key.name + "\0\xff\0\0\0\0"s + algorithm + timers + "\0\0\0\0"s;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.secret.data(), static_cast<int>(key.secret.size()),
       reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), mac, &len);
  std::string rdata =
      algorithm + timers + "\0\x20"s + std::string(reinterpret_cast<char*>(mac), 32);
  // The record repeats the message's ID, followed by the zero error and other length.
  rdata += msg.substr(0, 2) + "\0\0\0\0"s;
  msg += key.name + "\0\xfa\0\xff\0\0\0\0"s;
  dnswire::Append16(msg, static_cast<uint16_t>(rdata.size()));
  msg += rdata;
  // Only now is the new record counted: the MAC was computed over the old count, and raising it
  // earlier would break the check.
  msg[11] = static_cast<char>(msg[11] + 1);
  return msg;
}

TEST(DNSWire, SignedRequestChecksOut) {
  std::string error;
  auto key = ParseTSIGKey(
      "key \"kyvo-xfr\" {\n\talgorithm hmac-sha256;\n\tsecret "
      "\"c2VjcmV0IGJ5dGVzIG9mIHRoZSBrZXk=\";\n};\n",
      error);
  ASSERT_TRUE(key) << error;
  // The key file holds the secret in base64; the parsed key holds the decoded bytes.
  EXPECT_EQ(key->secret, "secret bytes of the key");
  EXPECT_FALSE(ParseTSIGKey("key \"x\" { algorithm hmac-md5; secret \"YQ==\"; };", error));

  const uint64_t now = 1797861906;
  std::string signedRequest = signRequest(*key, test::Query(".", dnswire::kAXFR), now);
  dnswire::Query q;
  ASSERT_EQ(dnswire::ParseQuery(signedRequest, q), dnswire::Parsed::Ok);
  // Zero would mean that no signature was found, and the checks below need its place.
  ASSERT_NE(q.tsigAt, 0u);
  EXPECT_EQ(VerifyRequest(*key, signedRequest, q.tsigAt, now).error, kTSIGOk);
  // One second beyond the 300 that the request allows.
  EXPECT_EQ(VerifyRequest(*key, signedRequest, q.tsigAt, now + 301).error, kBadTime);
  TSIGKey other = *key;
  other.secret = "another secret";
  EXPECT_EQ(VerifyRequest(other, signedRequest, q.tsigAt, now).error, kBadSig);
  other = *key;
  // The secret is still the right one, so the name alone causes the refusal.
  other.name = "\5other\0"s;
  EXPECT_EQ(VerifyRequest(other, signedRequest, q.tsigAt, now).error, kBadKey);
  std::string tampered = signedRequest;
  // Flips one bit of the flags. Nothing moves, so `tsigAt` still fits and only the MAC disagrees.
  tampered[3] ^= 1;
  EXPECT_EQ(VerifyRequest(*key, tampered, q.tsigAt, now).error, kBadSig);
}

TEST(DNSRateLimit, BucketPerNetworkWithSlip) {
  // Ten answers per second, and every second one over the limit slips instead of being dropped.
  RateLimiter rl(10, 2);
  sockaddr_storage a{}, b{}, sameNet{};
  // Fills in an IPv4 address of which only the last two bytes vary; memcpy keeps them in network
  // order.
  auto v4 = [](sockaddr_storage& s, uint8_t last, uint8_t third) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    uint8_t bytes[4] = {192, 0, third, last};
    std::memcpy(&in->sin_addr, bytes, 4);
  };
  v4(a, 1, 2);
  v4(sameNet, 99, 2);
  v4(b, 1, 3);
  int sent = 0, slipped = 0, dropped = 0;
  for (int i = 0; i < 30; ++i) {
    // Two hosts that differ only in the last byte take turns and draw on one bucket. At a single
    // instant 10 of the 30 pass, and the other 20 split evenly into slipped and dropped.
    auto v = rl.Check(i % 2 ? a : sameNet, 1000);
    sent += v == RateLimiter::Verdict::Send;
    slipped += v == RateLimiter::Verdict::Slip;
    dropped += v == RateLimiter::Verdict::Drop;
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(slipped, 10);
  EXPECT_EQ(dropped, 10);
  EXPECT_EQ(rl.Check(b, 1000), RateLimiter::Verdict::Send);  // another network
  EXPECT_EQ(rl.Check(a, 1100), RateLimiter::Verdict::Send);  // refilled by one in 100 ms
  // The one refilled answer is spent; whether this one slips or drops is left open.
  EXPECT_NE(rl.Check(a, 1100), RateLimiter::Verdict::Send);
  RateLimiter off(0, 2);
  // A rate of zero turns the limit off, even with no time passing between the calls.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(off.Check(a, 0), RateLimiter::Verdict::Send);
}

}  // namespace
}  // namespace morvane::dnsserver
