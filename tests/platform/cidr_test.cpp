/*
 * Checks how text becomes an address or a network and how a network is matched and written back.
 * Tables of cases go through ParseCIDR, with the network address compared as FormatIP text, and
 * containment joins ParseCIDR with ParseIP. A thread through the tables is that v4-mapped IPv6
 * text is read as IPv4, which decides the family, the length and what contains what.
 */
#include "platform/cidr.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Gives the zero address when the text does not parse, so a bad case is recorded as a failure and
// the loop goes on, where reading an empty optional would be undefined.
IPAddr ip(std::string_view text) {
  auto a = ParseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr{});
}

TEST(CidrTest, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::string_view network;  // FormatIP of the network address
    int bits;                  // length within the network's family
    int family;
    int syntaxWidth, syntaxBits;
    // Whether the text had bits set past its length, which the network address then loses. In
    // ::ffff:0:0/95 the bit just past the length is the lowest of ffff, so the group becomes fffe
    // and the network stays IPv6.
    bool hostBits;
  } cases[] = {
      {"172.20.0.0/14", "172.20.0.0", 14, 4, 32, 14, false},
      {"172.20.0.1/14", "172.20.0.0", 14, 4, 32, 14, true},
      {"0.0.0.0/0", "0.0.0.0", 0, 4, 32, 0, false},
      {"255.255.255.255/32", "255.255.255.255", 32, 4, 32, 32, false},
      {"10.0.0.0/008", "10.0.0.0", 8, 4, 32, 8, false},
      {"10.1.2.3/0032", "10.1.2.3", 32, 4, 32, 32, false},
      {"fd00::/8", "fd00::", 8, 6, 128, 8, false},
      {"FD00:0:0::/8", "fd00::", 8, 6, 128, 8, false},
      {"fd00::1/8", "fd00::", 8, 6, 128, 8, true},
      {"::/0", "::", 0, 6, 128, 0, false},
      {"::/128", "::", 128, 6, 128, 128, false},
      {"1:2:3:4:5:6:7:8/128", "1:2:3:4:5:6:7:8", 128, 6, 128, 128, false},
      {"1:2:3:4:5:6:7::/128", "1:2:3:4:5:6:7:0", 128, 6, 128, 128, false},
      {"::2:3:4:5:6:7:8/128", "0:2:3:4:5:6:7:8", 128, 6, 128, 128, false},
      {"0001:0db8::/32", "1:db8::", 32, 6, 128, 32, false},
      {"::1.2.3.4/128", "::102:304", 128, 6, 128, 128, false},
      {"a:b:c:d:e:f:1.2.3.4/128", "a:b:c:d:e:f:102:304", 128, 6, 128, 128, false},
      // v4-mapped networks of /96 and longer are the IPv4 networks they map.
      {"::ffff:172.20.0.0/120", "172.20.0.0", 24, 4, 128, 120, false},
      {"::ffff:172.20.0.5/120", "172.20.0.0", 24, 4, 128, 120, true},
      {"::ffff:ac14:0/112", "172.20.0.0", 16, 4, 128, 112, false},
      {"::ffff:0:0/96", "0.0.0.0", 0, 4, 128, 96, false},
      {"::ffff:0:0/95", "::fffe:0:0", 95, 6, 128, 95, true},
  };
  for (const auto& c : cases) {
    std::string err;
    auto p = ParseCIDR(c.text, &err);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << err;
    EXPECT_EQ(FormatIP(p->Net.Addr), c.network) << c.text;
    EXPECT_EQ(p->Net.Bits, c.bits) << c.text;
    EXPECT_EQ(p->Net.Addr.Family, c.family) << c.text;
    EXPECT_EQ(p->SyntaxWidth, c.syntaxWidth) << c.text;
    EXPECT_EQ(p->SyntaxBits, c.syntaxBits) << c.text;
    EXPECT_EQ(p->HostBitsSet(), c.hostBits) << c.text;
  }
}

TEST(CidrTest, RejectedForms) {
  const char* cases[] = {
      "",
      "172.20.0.0",
      "172.20.0.0/",
      "172.20.0.0/33",
      "172.20.0.0/-1",
      "172.20.0.0/+8",
      "172.20.0.0/ 8",
      "172.20.0.0/8 ",
      " 172.20.0.0/8",
      "172.20.0.0/8/8",
      "172.20.0.0/99999999999999999999",
      "172.020.0.0/16",
      "172.20.0.00/16",
      "172.20.0/16",
      "172.20.0.0.0/16",
      "172.20.0.256/16",
      "172.20..0/16",
      "1.2.3.4a/8",
      "0x1.2.3.4/8",
      "fd00::/129",
      "::ffff:1.2.3.4/129",
      "fd00:::/8",
      "fd00::1::/8",
      "1:2:3:4:5:6:7:8::/128",
      "1:2:3:4:5:6:7:8:9/128",
      "1:2:3:4:5:6:7/112",
      "12345::/16",
      "fd00::g/16",
      "fe80::1%eth0/64",
      ":1::/16",
      "1::2:/16",
      "::ffff:01.2.3.4/128",
      "::1.2.3/128",
      "1:2:3:4:5:6:7:1.2.3.4/128",
      "1.2.3.4::/128",
      "[::1]/128",
  };
  for (const char* text : cases) {
    // New for each case, so a message left by an earlier one cannot pass the check.
    std::string err;
    EXPECT_FALSE(ParseCIDR(text, &err).has_value()) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

TEST(CidrTest, Containment) {
  struct Case {
    std::string_view net, addr;
    bool contains;
  } cases[] = {
      {"172.20.0.0/14", "172.20.0.0", true},
      {"172.20.0.0/14", "172.23.255.255", true},
      {"172.20.0.0/14", "172.24.0.0", false},
      {"172.20.0.1/14", "172.21.3.4", true},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.2", false},
      {"172.20.0.0/14", "::ffff:172.20.1.1", true},
      {"::ffff:172.20.0.0/112", "172.20.9.9", true},
      {"::ffff:172.20.0.0/112", "172.21.0.0", false},
      {"0.0.0.0/0", "fd00::1", false},
      {"0.0.0.0/0", "::172.20.0.1", false},
      {"::/0", "172.20.0.1", false},
      {"::/0", "::ffff:172.20.0.1", false},
      {"::/0", "fd00::1", true},
      {"::/95", "::ffff:1.2.3.4", false},
      {"fd00::/8", "fdff:ffff::1", true},
      {"fd00::/8", "fe00::", false},
      {"fd00:1234::/33", "fd00:1234:7fff::", true},
      {"fd00:1234::/33", "fd00:1234:8000::", false},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.net);
    ASSERT_TRUE(n.has_value()) << c.net;
    EXPECT_EQ(n->Net.Contains(ip(c.addr)), c.contains) << c.net << " " << c.addr;
  }
}

// The longest run of zero groups becomes ::, the first one when two are equally long, and a single
// zero group is written out.
TEST(CidrTest, AddressTextForms) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"172.20.0.1", "172.20.0.1"},
      {"::ffff:172.20.0.1", "172.20.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"fd00:00ab:0000:0000:0000:0000:0000:0000", "fd00:ab::"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIP(ip(c.in)), c.out) << c.in;
  EXPECT_FALSE(ParseIP("1.2.3.4/8").has_value());
  EXPECT_FALSE(ParseIP("fe80::1%lo").has_value());
}

}  // namespace
}  // namespace morvane
