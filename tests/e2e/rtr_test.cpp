// The RTR listener of the real binary on the ROA fixture, on the wire: answers, options, bad
// input. Real routers (rtrdump, BIRD) are driven by tests/rtr/rtr_clients.sh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rtr/rtr_client.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using rtr::test::Client;
using rtr::test::Get32;
using rtr::test::Reset;
using rtr::test::Serial;
using rtr::test::Split;
using test::ServerProcess;

// Runs the server binary with its RTR listener on a loopback port and compares the PDUs it sends
// back. The tests of the fixture share one process, so a test has to leave it running and its data
// unchanged. A client sends a query, readPDUs collects a stated number of PDUs, and Split turns
// the bytes into headers whose Type, Field and Version are checked. The startup test at the end
// uses processes of its own, one without RTR options and one for each rejected set of options.
constexpr uint8_t kCacheResponse = 3, kIPv4 = 4, kIPv6 = 6, kEndOfData = 7, kCacheReset = 8,
                  kError = 10;

class RtrE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before the assertions below can return early, so that TearDownTestSuite still has
    // this object to delete.
    server = new test::RunningServer;
    server->regDir = server->dir.path() + "/registry";
    server->commit = test::MakeGitRegistry("roa", server->regDir);
    // The three intervals are given in different option forms and with different values, so that
    // one landing in the wrong End of Data field shows.
    server->proc = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--RegDir", server->regDir, "--BindAddress", "127.0.0.1:0",
                                 "--StaticRoot=", "--AutoPull=false", "--RTRAddress", "127.0.0.1:0",
                                 "--RTRRefresh=900", "--RTRRetry", "60", "-e", "1800"});
    // Both listeners bind port 0 and name the ports they got.
    server->port = server->proc->WaitForListening();
    ASSERT_NE(server->port, 0) << server->proc->Stderr();
    // The port is known only from the log; without that entry rtrPort stays 0 and the assertion
    // below fails.
    for (const auto& e : server->proc->Log()) {
      if (e.Get("msg") == "Starting RTR server") rtrPort = std::atoi(e.Get("port").c_str());
    }
    ASSERT_NE(rtrPort, 0) << server->proc->Stderr();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The router-accepted entries of the fixture: six IPv4 and two IPv6 triples.
  static std::string reset(Client& c, uint8_t version) {
    EXPECT_TRUE(c.send(Reset(version)));
    // One Cache Response, eight prefixes and one End of Data make 10; a changed fixture changes
    // this count.
    return c.readPDUs(10);
  }

  static inline test::RunningServer* server = nullptr;
  static inline int rtrPort = 0;
};

TEST_F(RtrE2ETest, ResetAndSerialQueries) {
  for (uint8_t v = 0; v <= 2; ++v) {
    Client c(rtrPort);
    ASSERT_TRUE(c.connected());
    std::string a = reset(c, v);
    auto h = Split(a);
    ASSERT_EQ(h.size(), 10u) << int(v);
    std::vector<uint8_t> types;
    for (auto& x : h) {
      types.push_back(x.Type);
      EXPECT_EQ(x.Version, v);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{kCacheResponse, kIPv4, kIPv4, kIPv4, kIPv4, kIPv4, kIPv4,
                                           kIPv6, kIPv6, kEndOfData}));
    // The header's 16-bit field holds the session id here and the error code in an Error Report.
    const uint16_t session = h[0].Field;
    EXPECT_EQ(h[9].Field, session);
    // End of Data comes last, so it starts at the total size less its own length. Its serial
    // follows the 8-byte header.
    std::string_view eod(a.data() + a.size() - h[9].Length, h[9].Length);
    const uint32_t serial = Get32(eod, 8);
    // In version 0 the PDU ends after the serial, at 12 bytes; later versions append refresh,
    // retry and expire.
    if (v > 0) {
      EXPECT_EQ(Get32(eod, 12), 900u);
      EXPECT_EQ(Get32(eod, 16), 60u);
      EXPECT_EQ(Get32(eod, 20), 1800u);
    }
    // Up to date: an empty answer. A serial the cache never had: Cache Reset.
    ASSERT_TRUE(c.send(Serial(v, session, serial)));
    auto up = Split(c.readPDUs(2));
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].Type, kCacheResponse);
    EXPECT_EQ(up[1].Type, kEndOfData);
    // The subtraction is unsigned and may wrap: serial 1 gives 4294967292, which still differs
    // from the current one.
    ASSERT_TRUE(c.send(Serial(v, session, serial - 5)));
    auto old = Split(c.readPDUs(1));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].Type, kCacheReset);
  }
}

TEST_F(RtrE2ETest, BadInputEndsOnlyThatSession) {
  // Stays open during the bad sessions and is queried again after them, which shows that they
  // ended alone.
  Client first(rtrPort);
  std::string a = reset(first, 1);
  ASSERT_EQ(Split(a).size(), 10u);
  const uint16_t session = Split(a)[0].Field;
  // The binary inputs state their length of 8 because a zero byte would otherwise end the string
  // after two or three bytes. The cast wraps session 65535 to 0.
  struct Case {
    const char* name;
    std::string in;
    uint16_t code;
  } cases[] = {
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"length 2^32-1", std::string("\x01\x02\x00\x00\xff\xff\xff\xff", 8), 0},
      {"wrong session id", Serial(1, static_cast<uint16_t>(session + 1), 0), 0},
      {"unknown PDU type", std::string("\x01\x2a\x00\x00\x00\x00\x00\x08", 8), 5},
  };
  for (const Case& c : cases) {
    Client bad(rtrPort);
    ASSERT_TRUE(bad.send(c.in)) << c.name;
    auto h = Split(bad.readPDUs(1));
    ASSERT_EQ(h.size(), 1u) << c.name;
    EXPECT_EQ(h[0].Type, kError) << c.name;
    EXPECT_EQ(h[0].Field, c.code) << c.name;
    EXPECT_TRUE(bad.closedByPeer()) << c.name;
  }
  // An unknown version is refused in the highest supported one; the router falls back on the
  // same connection.
  Client newer(rtrPort);
  ASSERT_TRUE(newer.send(Reset(7)));
  auto h = Split(newer.readPDUs(1));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Type, kError);
  // 4 is the protocol's code for an unsupported version.
  EXPECT_EQ(h[0].Field, 4);
  EXPECT_EQ(h[0].Version, 2);
  EXPECT_EQ(Split(reset(newer, 1)).size(), 10u);

  EXPECT_EQ(Split(reset(first, 1)).size(), 10u);
  EXPECT_EQ(test::Get(server->port, "/api/roa/filter/4").status, 200);
  EXPECT_TRUE(server->proc->Running());
  EXPECT_NE(server->proc->Stderr().find("RTR session ended"), std::string::npos);
}

// With the listener on, the status and the metrics report the session.
TEST_F(RtrE2ETest, StatusAndMetricsReportTheCache) {
  auto status = nlohmann::json::parse(test::Get(server->port, "/api/status").body);
  ASSERT_TRUE(status.contains("rtr")) << status.dump();
  std::string metrics = test::Get(server->port, "/api/metrics").body;
  EXPECT_NE(metrics.find("morvane_rtr_"), std::string::npos);
}

TEST(RtrStartupTest, OffByDefaultAndFatalOnBadOptions) {
  auto plain = test::StartServer("roa");
  // The loop below would pass on an empty log, so the start entry has to be there first.
  ASSERT_TRUE(plain->proc->WaitForLog("Starting server"));
  for (const auto& e : plain->proc->Log())
    EXPECT_EQ(e.Get("msg").find("RTR"), std::string::npos) << e.raw;
  auto status = nlohmann::json::parse(test::Get(plain->port, "/api/status").body);
  EXPECT_FALSE(status.contains("rtr"));
  EXPECT_EQ(test::Get(plain->port, "/api/metrics").body.find("morvane_rtr_"), std::string::npos);

  test::TempDir tmp;
  std::string reg = tmp.path() + "/registry";
  test::MakeGitRegistry("roa", reg);
  const std::string any = "127.0.0.1:0";
  // An address needs a port. The protocol's minimum is 600 seconds for expire and 1 for retry; 900
  // and 1200 are each in range, but expire must exceed refresh.
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"--RTRAddress", "127.0.0.1"}, "Unable to start RTR server"},
      {{"-r", any, "--RTRExpire", "100"}, "Invalid RTR interval"},
      {{"-r", any, "--RTRRefresh", "1h"}, "Invalid RTR interval"},
      {{"-r", any, "--RTRRetry", "0"}, "Invalid RTR interval"},
      {{"-r", any, "--RTRExpire", "900", "--RTRRefresh", "1200"}, "Invalid RTR interval"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {
        "--RegDir", reg, "--AutoPull=false", "--StaticRoot=", "--BindAddress", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess p(args);
    EXPECT_EQ(p.Wait(), 1) << c.msg;
    auto log = p.Log();
    // Calling back() on an empty log would be undefined, hence the fatal assertion.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().Get("level"), "fatal") << p.Stderr();
    EXPECT_EQ(log.back().Get("msg"), c.msg) << p.Stderr();
  }
}

}  // namespace
}  // namespace morvane
