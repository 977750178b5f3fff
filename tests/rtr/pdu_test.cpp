/*
 * Checks the wire form of RTR PDUs in both directions against bytes written out as hex. One table
 * runs the Append functions on an empty string and compares the result byte for byte. The other
 * hands router bytes to DecodeRouterPDU and checks the verdict, the number of bytes taken and, for
 * a refusal, the error to answer with. Both tables get their bytes from the same hex helper, so
 * its rules for input apply to both.
 */
#include "rtr/pdu.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::rtr {
namespace {

// Hex text to bytes; spaces are ignored.
std::string bytes(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair until the second arrives; -1 means that no digit is waiting.
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Takes digits and lower-case letters only, with no check: an upper-case letter would give a
    // negative value. For "ac" the digits are 10 and 12, and 10 << 4 | 12 is 0xac.
    int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  // A last digit without a partner is dropped silently, so a hex string needs an even number of
  // digits.
  return out;
}

TEST(PDUTest, EncodingPerTypeAndVersion) {
  const uint8_t v4[4] = {172, 20, 0, 0};
  // The 14 bytes not listed are zero, which is why the IPv6 row expects fd42 followed by zeros.
  const uint8_t v6[16] = {0xfd, 0x42};
  // Three different values, so that a swapped order shows: 3600, 600 and 7200 appear as 00000e10,
  // 00000258 and 00001c20 in End of Data.
  const Intervals iv{3600, 600, 7200};
  struct Case {
    const char* name;
    std::function<void(std::string&)> make;
    const char* hex;
  } cases[] = {
      {"Serial Notify v1", [](std::string& o) { AppendSerialNotify(o, 1, 0xbeef, 0x01020304); },
       "01 00 beef 0000000c 01020304"},
      {"Cache Response v0", [](std::string& o) { AppendCacheResponse(o, 0, 7); },
       "00 03 0007 00000008"},
      {"IPv4 Prefix announce v2",
       [&](std::string& o) { AppendPrefix(o, 2, true, false, v4, 16, 24, 4242420001u); },
       "02 04 0000 00000014 01 10 18 00 ac140000 fcde3121"},
      {"IPv6 Prefix withdraw v1",
       [&](std::string& o) { AppendPrefix(o, 1, false, true, v6, 48, 64, 64512); },
       "01 06 0000 00000020 00 30 40 00 fd420000000000000000000000000000 0000fc00"},
      {"End of Data v0 has no intervals", [&](std::string& o) { AppendEndOfData(o, 0, 9, 5, iv); },
       "00 07 0009 0000000c 00000005"},
      {"End of Data v1", [&](std::string& o) { AppendEndOfData(o, 1, 9, 5, iv); },
       "01 07 0009 00000018 00000005 00000e10 00000258 00001c20"},
      {"End of Data v2", [&](std::string& o) { AppendEndOfData(o, 2, 9, 5, iv); },
       "02 07 0009 00000018 00000005 00000e10 00000258 00001c20"},
      {"Cache Reset v2", [](std::string& o) { AppendCacheReset(o, 2); }, "02 08 0000 00000008"},
      {"Error Report v1",
       [](std::string& o) {
         // The quoted PDU and the text each follow their own length, which makes 8 + 4 + 8 + 4 + 2
         // = 26 bytes, the 0000001a in the header.
         AppendErrorReport(o, 1, ErrorCode::NoDataAvailable, bytes("01 02 0000 00000008"), "no");
       },
       "01 0a 0002 0000001a 00000008 0102000000000008 00000002 6e6f"},
      {"Error Report without PDU or text",
       [](std::string& o) { AppendErrorReport(o, 0, ErrorCode::InternalError, "", ""); },
       "00 0a 0001 00000010 00000000 00000000"},
  };
  for (const Case& c : cases) {
    std::string out;
    c.make(out);
    EXPECT_EQ(out, bytes(c.hex)) << c.name;
    // Also reads the length back through DecodeHeader, so that writer and reader agree on where
    // the field is and the length covers the whole PDU.
    EXPECT_EQ(DecodeHeader(out).Length, out.size()) << c.name;
  }
}

TEST(PDUTest, DecodingRouterPDUs) {
  using K = RouterPDU::Kind;
  using E = ErrorCode;
  const std::optional<uint8_t> none;
  struct Case {
    const char* name;
    const char* hex;
    // The version the session has agreed on, or none before that. The same Reset Query in version
    // 0 is accepted without one and refused once version 1 is agreed.
    std::optional<uint8_t> negotiated;
    K kind;
    E code;         // when Refused
    bool fatal;     // when Refused
    uint8_t reply;  // version of the Error Report
    // Bytes the caller may drop from its buffer. It is 0 while the PDU is incomplete, and just the
    // 8 of the header when the stated length itself cannot be believed, as with 2^32-1; a Reset
    // Query of length 12 is taken whole.
    size_t size;
  } cases[] = {
      {"Reset Query v0", "00 02 0000 00000008", none, K::Reset, E::CorruptData, true, 0, 8},
      {"Reset Query v2", "02 02 0000 00000008", none, K::Reset, E::CorruptData, true, 2, 8},
      {"Serial Query v1", "01 01 1234 0000000c 00000063", none, K::Serial, E::CorruptData, true, 1,
       12},
      {"short header", "01 02 0000", none, K::Incomplete, E::CorruptData, true, 0, 0},
      {"Serial Query without its serial", "01 01 1234 0000000c 0000", none, K::Incomplete,
       E::CorruptData, true, 0, 0},
      {"length 2^32-1, refused before the body", "01 02 0000 ffffffff", none, K::Refused,
       E::CorruptData, true, 1, 8},
      {"length below the header", "01 02 0000 00000004", none, K::Refused, E::CorruptData, true, 1,
       8},
      {"Reset Query of length 12", "01 02 0000 0000000c 00000000", none, K::Refused, E::CorruptData,
       true, 1, 12},
      {"Serial Query of length 8", "01 01 0000 00000008", none, K::Refused, E::CorruptData, true, 1,
       8},
      {"version 3 before negotiation: skipped, session goes on", "03 02 0000 00000008", none,
       K::Refused, E::UnsupportedProtocolVersion, false, 2, 8},
      {"version 200 Serial Query waits for its body", "c8 01 0000 0000000c", none, K::Incomplete,
       E::CorruptData, true, 0, 0},
      {"another version after negotiation", "00 02 0000 00000008", 1, K::Refused,
       E::UnexpectedProtocolVersion, true, 1, 8},
      {"unknown type", "01 63 0000 00000008", none, K::Refused, E::UnsupportedPDUType, true, 1, 8},
      {"Router Key does not exist in version 0", "00 09 0000 00000008", none, K::Refused,
       E::UnsupportedPDUType, true, 0, 8},
      {"Router Key from a router", "01 09 0000 00000008", none, K::Refused, E::InvalidRequest, true,
       1, 8},
      {"ASPA does not exist in version 1", "01 0b 0000 00000008", none, K::Refused,
       E::UnsupportedPDUType, true, 1, 8},
      {"Cache Response from a router", "01 03 0000 00000008", none, K::Refused, E::InvalidRequest,
       true, 1, 8},
      {"Error Report from the router", "01 0a 0003 00000010 00000000 00000000", 1, K::Error,
       E::CorruptData, true, 1, 16},
      {"Error Report too short", "01 0a 0003 0000000c 00000000", none, K::Refused, E::CorruptData,
       true, 1, 12},
  };
  for (const Case& c : cases) {
    RouterPDU p = DecodeRouterPDU(bytes(c.hex), c.negotiated);
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.size, c.size) << c.name;
    // Code, fatal and reply version are fillers in the rows that are not refused, so they are
    // compared for refusals only.
    if (c.kind != K::Refused) continue;
    EXPECT_EQ(p.code, c.code) << c.name;
    EXPECT_EQ(p.fatal, c.fatal) << c.name;
    EXPECT_EQ(p.replyVersion, c.reply) << c.name;
    EXPECT_FALSE(p.reason.empty()) << c.name;
  }
  // Two bytes of a following PDU trail the query: the decoder must go by the length in the header,
  // not by the end of the input. The serial lies close to the wrap, so a signed or narrowed read
  // would show.
  RouterPDU q = DecodeRouterPDU(bytes("01 01 beef 0000000c fffffffe 02 02"), std::nullopt);
  EXPECT_EQ(q.header.Field, 0xbeef);
  EXPECT_EQ(q.serial, 0xfffffffeu);
}

}  // namespace
}  // namespace morvane::rtr
