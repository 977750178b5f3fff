/*
 * Runs the real server on a loopback port and talks to it through blocking test clients. Each
 * server test publishes a state, starts the server and compares the PDUs that come back; the state
 * is shared, so publishing a new one and calling NotifyAll reaches clients already connected. The
 * cases cover many clients at once, clients that send rubbish or never read, and addresses the
 * server cannot bind.
 */
#include "rtr/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtr/rtr_client.hpp"
#include "rtr_fixture.hpp"
#include "support/support.hpp"

namespace morvane::rtr {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::Reset;
using test::Split;

class TransportTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds writeTimeout = 10s) {
    ServerOptions o;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; clients ask
    // Port() for the number.
    o.address = "127.0.0.1:0";
    o.state = &state;
    o.threads = 2;
    o.writeTimeout = writeTimeout;
    server = std::make_unique<Server>(o);
    // A failed ASSERT here leaves only start(), not the test that called it.
    ASSERT_EQ(server->Start(), "");
    ASSERT_GT(server->Port(), 0);
  }

  History history = test::ThreeSerials();
  // Declared before the server, which is given its address: members are destroyed in reverse
  // order, so the server goes first.
  Published<State> state;
  std::unique_ptr<Server> server;
};

TEST_F(TransportTest, ManyClientsThenSerialNotifyToEach) {
  state.publish(BuildState(7, history, Intervals{}));
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>(server->Port()));
    ASSERT_TRUE(clients.back()->connected());
    // Versions 0, 1 and 2 in turn, so that the notification must follow each client's own version.
    ASSERT_TRUE(clients.back()->send(Reset(static_cast<uint8_t>(i % 3))));
  }
  for (auto& c : clients) ASSERT_EQ(Split(c->readPDUs(5)).size(), 5u);
  EXPECT_TRUE(morvane::test::WaitUntil([&] { return server->Clients() == 200; }));

  history.Update({test::V4(9, 9)});
  state.publish(BuildState(7, history, Intervals{}));
  // Must follow the publishing, or clients could be told of the old serial.
  server->NotifyAll();
  for (size_t i = 0; i < clients.size(); ++i) {
    auto h = Split(clients[i]->readPDUs(1));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Type, SerialNotify);
    EXPECT_EQ(h[0].Version, i % 3);
  }
  clients.clear();
  EXPECT_TRUE(morvane::test::WaitUntil([&] { return server->Clients() == 0; }));
}

TEST_F(TransportTest, ABadClientCostsOnlyItsOwnConnection) {
  state.publish(BuildState(7, history, Intervals{}));
  start();
  Client good(server->Port());
  ASSERT_TRUE(good.send(Reset(1)));
  ASSERT_EQ(Split(good.readPDUs(5)).size(), 5u);
  for (std::string bad : {std::string("\xde\xad\xbe\xef garbage that is no PDU at all"),
                          std::string("\x01\x02\x00\x00\xff\xff\xff\xff", 8)}) {
    Client c(server->Port());
    ASSERT_TRUE(c.send(bad));
    auto h = Split(c.readPDUs(1));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Type, ErrorReport);
    EXPECT_TRUE(c.closedByPeer());
  }
  // The same connection as before the bad clients, so this shows that its session survived them.
  ASSERT_TRUE(good.send(Reset(1)));
  EXPECT_EQ(Split(good.readPDUs(5)).size(), 5u);
}

TEST_F(TransportTest, AClientThatNeverReadsIsClosedAndHoldsNobodyBack) {
  // About 1.6 MB per Reset answer, so that the socket buffers fill at once.
  History big(1, 8);
  std::vector<Triple> set;
  // The second byte wraps: 65536 >> 8 is 256, which is cut to 0, so addresses repeat from there
  // on. The AS number keeps the triples distinct.
  for (uint32_t i = 0; i < 80000; ++i) {
    Triple t;
    t.Addr = {10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)};
    t.Length = t.MaxLength = 24;
    t.ASN = i;
    set.push_back(t);
  }
  big.Update(std::move(set));
  state.publish(BuildState(7, big, Intervals{}));
  start(500ms);
  morvane::test::LogCapture logs;

  auto t0 = std::chrono::steady_clock::now();
  Client stalled(server->Port());
  stalled.shrinkReceiveBuffer();
  std::string queries;
  // Just 8000 bytes of queries, but about 1.6 GB of answers, far more than socket buffers take.
  for (int i = 0; i < 1000; ++i) queries += Reset(1);
  ASSERT_TRUE(stalled.send(queries));

  for (int i = 0; i < 3; ++i) {
    Client other(server->Port());
    ASSERT_TRUE(other.send(Reset(2)));
    // 80000 prefixes plus Cache Response and End of Data.
    EXPECT_EQ(Split(other.readPDUs(80002)).size(), 80002u);
  }
  // Closed by the write time-out, while the stalled client still holds its end open.
  EXPECT_TRUE(morvane::test::WaitUntil([&] { return server->Clients() == 0; }, 10s))
      << server->Clients();
  // The clock started before the connection was made, so a shorter time would mean that the client
  // was closed before its 500 ms were up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(logs.Find("RTR client does not read, closing").size(), 1u);
}

TEST(TransportBindTest, AddressFailures) {
  Published<State> state;
  // No port; brackets around an IPv4 address; an octet and a port out of range. Start reports each
  // as text instead of returning an empty string.
  for (const char* bad : {"127.0.0.1", "[127.0.0.1]:5", "256.1.1.1:99999"}) {
    ServerOptions o;
    o.address = bad;
    o.state = &state;
    Server s(o);
    EXPECT_NE(s.Start(), "") << bad;
  }
}

}  // namespace
}  // namespace morvane::rtr
