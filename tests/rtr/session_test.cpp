/*
 * Drives a Session without any socket: bytes go in through Step, and the chunks it puts out are
 * joined and split into PDU headers for checking. The state it answers from is built from a
 * history with serials 5 to 7, so tests can ask for the current serial, an older one, or one
 * outside that range. What a session remembers between steps is the agreed version and whether it
 * is closing, so tests that need a clean start replace the session first.
 */
#include "rtr/session.hpp"

#include <gtest/gtest.h>

#include "rtr_fixture.hpp"

namespace morvane::rtr {
namespace {

using test::Reset;
using test::Serial;
using test::Split;

// Its two bytes are equal, so a swapped byte order would not show here; the tests compare it only
// as a whole.
constexpr uint16_t kSession = 0x4242;

// Holds one session and the state it answers from. Tests may replace either between calls to feed,
// since feed reads both members afresh.
class SessionTest : public ::testing::Test {
 protected:
  // Feeds `in` to the session; returns what it sends.
  std::string feed(std::string_view in) {
    // Step handles one piece of input per call and returns how many bytes it took; 0 means that it
    // needs more input or takes no more. A PDU can yield several chunks, so output is gathered
    // over all the steps.
    std::vector<Chunk> out;
    size_t n;
    while ((n = session.Step(in, state, out)) > 0) in.remove_prefix(n);
    // What Step did not take. Callers use it to keep a partial PDU for the next read, or to see
    // that input after a fault was left alone.
    left = in.size();
    std::string bytes;
    for (const Chunk& c : out) bytes += c.bytes;
    return bytes;
  }
  static std::vector<uint8_t> types(std::string_view bytes) {
    std::vector<uint8_t> t;
    for (const test::Head& h : Split(bytes)) t.push_back(h.Type);
    return t;
  }

  // Must stay above the state: members are initialised in the order of declaration, and the state
  // is built from this history.
  History history = test::ThreeSerials();
  std::shared_ptr<const State> state = BuildState(kSession, history, Intervals{});
  Session session;
  size_t left = 0;
};

TEST_F(SessionTest, ResetAndSerialQueriesPerVersion) {
  for (uint8_t v = 0; v <= kMaxVersion; ++v) {
    Session s;
    // The agreed version sticks to a session, so without a fresh one the second round would be
    // refused for changing version.
    session = s;
    std::string a = feed(Reset(v));
    auto h = Split(a);
    ASSERT_EQ(h.size(), 5u);  // Cache Response, three prefixes, End of Data
    for (const test::Head& x : h) EXPECT_EQ(x.Version, v);
    EXPECT_EQ(h[0].Type, CacheResponse);
    EXPECT_EQ(h[0].Field, kSession);
    EXPECT_EQ(h[4].Type, EndOfData);
    // Version 0 ends with the serial, 8 + 4 = 12 bytes; later versions add three intervals of 4
    // bytes, which makes 24.
    EXPECT_EQ(h[4].Length, v == 0 ? 12u : 24u);
    EXPECT_EQ(session.Version(), v);

    // Serial 5 to 7: two announcements; the current serial: nothing; an unknown one: reset.
    EXPECT_EQ(types(feed(Serial(v, kSession, 5))),
              (std::vector<uint8_t>{CacheResponse, IPv4Prefix, IPv4Prefix, EndOfData}));
    EXPECT_EQ(types(feed(Serial(v, kSession, 7))),
              (std::vector<uint8_t>{CacheResponse, EndOfData}));
    // Serial 4 lies before the first one the history holds and 8 lies ahead of it. Neither has a
    // difference to send, so the router is told to start over, and the session stays open.
    EXPECT_EQ(types(feed(Serial(v, kSession, 4))), (std::vector<uint8_t>{CacheReset}));
    EXPECT_EQ(types(feed(Serial(v, kSession, 8))), (std::vector<uint8_t>{CacheReset}));
    EXPECT_FALSE(session.Closing());
  }
}

TEST_F(SessionTest, VersionNegotiation) {
  // Asked for version 3: the error in version 2, quoting the query, and the session goes on.
  std::string a = feed(Reset(3));
  auto h = Split(a);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Type, ErrorReport);
  EXPECT_EQ(h[0].Version, 2);
  EXPECT_EQ(h[0].Field, static_cast<uint16_t>(ErrorCode::UnsupportedProtocolVersion));
  // The quoted query starts at byte 12, after the 8 bytes of the header and the 4 of its own
  // length.
  EXPECT_EQ(a.substr(12, 8), Reset(3));
  EXPECT_FALSE(session.Closing());
  EXPECT_FALSE(session.Version());
  // The router falls back to version 1 on the same connection.
  EXPECT_EQ(Split(feed(Reset(1))).size(), 5u);
  EXPECT_EQ(session.Version(), 1);
  // Then switches version mid-session: refused, and the session ends.
  h = Split(feed(Serial(0, kSession, 7) + Reset(1)));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Field, static_cast<uint16_t>(ErrorCode::UnexpectedProtocolVersion));
  // The refusal goes out in the agreed version 1, not in the version 0 of the offending query.
  EXPECT_EQ(h[0].Version, 1);
  EXPECT_TRUE(session.Closing());
  EXPECT_EQ(left, Reset(1).size());  // nothing is read after the fault
}

TEST_F(SessionTest, FaultsThatEndTheSession) {
  // The inputs with zero bytes give their length explicitly, since a string built from the literal
  // alone would stop at the first zero. In "garbage" the bytes "rbag" fall on the length field and
  // read as 0x72626167, far from the 8 of a Reset Query.
  struct Case {
    const char* name;
    std::string in;
    ErrorCode code;
  } cases[] = {
      {"wrong session id", Serial(1, kSession + 1, 7), ErrorCode::CorruptData},
      {"garbage", std::string("\x01\x02garbage!", 10), ErrorCode::CorruptData},
      {"length 2^32-1", std::string("\x01\x02\x00\x00\xff\xff\xff\xff", 8), ErrorCode::CorruptData},
      {"unknown type", std::string("\x01\x63\x00\x00\x00\x00\x00\x08", 8),
       ErrorCode::UnsupportedPDUType},
      {"cache PDU from the router", std::string("\x01\x08\x00\x00\x00\x00\x00\x08", 8),
       ErrorCode::InvalidRequest},
  };
  for (const Case& c : cases) {
    Session s;
    session = s;
    auto h = Split(feed(c.in));
    ASSERT_EQ(h.size(), 1u) << c.name;
    EXPECT_EQ(h[0].Type, ErrorReport) << c.name;
    EXPECT_EQ(h[0].Field, static_cast<uint16_t>(c.code)) << c.name;
    EXPECT_TRUE(session.Closing()) << c.name;
    EXPECT_FALSE(session.Problem().empty()) << c.name;
  }
  // The router's own Error Report ends the session without an answer.
  Session s;
  session = s;
  // Sixteen bytes in all: the header and two zero lengths, for no quoted PDU and no text.
  // Answering an error with an error could go back and forth without end.
  EXPECT_EQ(feed(std::string("\x01\x0a\x00\x02\x00\x00\x00\x10", 8) + std::string(8, '\0')), "");
  EXPECT_TRUE(session.Closing());
}

TEST_F(SessionTest, NoDataYetKeepsTheSessionOpen) {
  // A history that was never updated has no data, unlike one updated with an empty set.
  state = BuildState(kSession, History(0, 8), Intervals{});
  auto h = Split(feed(Reset(1)));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Field, static_cast<uint16_t>(ErrorCode::NoDataAvailable));
  EXPECT_FALSE(session.Closing());
  EXPECT_EQ(session.Version(), 1);
  // The version is agreed by now, so it is the lack of data alone that holds the notification
  // back.
  EXPECT_FALSE(session.Notify(state));
  state = BuildState(kSession, history, Intervals{});
  auto n = session.Notify(state);
  ASSERT_TRUE(n);
  auto nh = Split(n->bytes);
  ASSERT_EQ(nh.size(), 1u);
  EXPECT_EQ(nh[0].Type, SerialNotify);
  EXPECT_EQ(nh[0].Version, 1);
  EXPECT_EQ(Split(feed(Reset(1))).size(), 5u);
}

TEST_F(SessionTest, NotifyOnlyAfterAVersionIsAgreed) {
  // A notification carries a version, and before the first accepted query there is none to write.
  EXPECT_FALSE(session.Notify(state));
  feed(Reset(0));
  auto n = session.Notify(state);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(n->bytes),
            std::string("\x00\x00\x42\x42\x00\x00\x00\x0c\x00\x00\x00\x07", 12));
}

// Sends 8 + 12 = 20 bytes one at a time, the way a slow connection might deliver them. Serial 6 is
// one step behind, so the second answer has a single prefix.
TEST_F(SessionTest, QueriesSplitAcrossReads) {
  std::string q = Reset(2) + Serial(2, kSession, 6);
  std::string got;
  std::string buffered;
  for (char c : q) {
    buffered += c;
    got += feed(buffered);
    // Keeps only the bytes not taken. Dropping more would lose the start of a partial PDU, and
    // dropping less would have a query answered twice.
    buffered.erase(0, buffered.size() - left);
  }
  EXPECT_EQ(types(got), (std::vector<uint8_t>{CacheResponse, IPv4Prefix, IPv4Prefix, IPv4Prefix,
                                              EndOfData, CacheResponse, IPv4Prefix, EndOfData}));
}

}  // namespace
}  // namespace morvane::rtr
