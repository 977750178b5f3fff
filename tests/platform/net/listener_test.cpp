/*
 * Tests the text side of addresses, then a listener taking real loopback connections on an event
 * loop. The fixture binds to port 0, starts the listener and then its loop; the accept callback
 * stores each adopted socket and its ticket, and a ticket's end is what lowers Open(). Accepting
 * runs on the loop's thread while the tests run on their own, so they poll Open() before judging
 * it, and they drop sockets and tickets by posting to the loop. The bind failures at the end need
 * no running loop.
 */
#include "platform/net/listener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/net/address.hpp"
#include "platform/net/loops.hpp"
#include "support/support.hpp"

namespace morvane::net {
namespace {

using namespace std::chrono_literals;

TEST(Address, ParseBindAddress) {
  // An empty host becomes "::", and wholly empty input gets port 80 as well. An IPv6 host needs
  // its brackets, so "::1:80" fails as ambiguous, while brackets around an IPv4 address are
  // refused.
  struct Case {
    const char* in;
    const char* host;
    int port;  // -1: an error is expected
  } cases[] = {
      {"[::]:8042", "::", 8042},
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"[::1]:0", "::1", 0},
      {":8080", "::", 8080},
      {"", "::", 80},
      {"localhost:80", "localhost", 80},
      {"[fe80::1%lo]:1", "fe80::1%lo", 1},
      {"8080", "", -1},
      {"::1:80", "", -1},
      {"[::1]", "", -1},
      {"[::1:80", "", -1},
      {"[127.0.0.1]:80", "", -1},
      {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:99999999999999999999", "", -1},
      {"127.0.0.1:http", "", -1},
      {"127.0.0.1:-1", "", -1},
  };
  for (const auto& c : cases) {
    BindAddress b = ParseBindAddress(c.in);
    if (c.port < 0) {
      EXPECT_NE(b.error, "") << c.in;
      // The message has to quote the input. The host column of a failing row is not compared.
      EXPECT_NE(b.error.find(c.in), std::string::npos) << b.error;
      continue;
    }
    EXPECT_EQ(b.error, "") << c.in;
    EXPECT_EQ(b.host, c.host) << c.in;
    EXPECT_EQ(b.port, c.port) << c.in;
  }
}

TEST(Address, FormatRemote) {
  EXPECT_EQ(FormatRemote("127.0.0.1", false, 5), "127.0.0.1:5");
  EXPECT_EQ(FormatRemote("::1", true, 65535), "[::1]:65535");
}

// A listener on one loop whose connections are kept, with their tickets, until the test lets
// them go; an over-the-cap client is told "full".
class ListenerTest : public ::testing::Test {
 protected:
  // A cap of 0 does not refuse everyone: PortZeroReportsTheBoundAddress passes it and still sees
  // its connection accepted.
  void start(size_t cap) {
    ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.maxConnections = cap;
    // The negation uses the result of write(), as a bare cast to void does not quiet every
    // compiler's unused-result warning.
    o.refused = [](int fd) { (void)!::write(fd, "full", 4); };
    listener.emplace(loops[0], std::move(o));
    ASSERT_EQ(listener->Bind(), "");
    listener->Start(
        [this](int fd, Ticket t) {
          kept.push_back(std::move(*listener->Adopt(loops[0], fd)));
          tickets.push_back(std::move(t));
        },
        [](const std::string& error) { ADD_FAILURE() << error; });
    loops.Start();
  }
  // Lets the kept connections go on the loop's thread, and waits until it has.
  void release() {
    std::promise<void> done;
    // The lambda captures `done` by reference, which holds because this frame waits below until
    // the task has set the promise.
    boost::asio::post(loops[0], [&] {
      kept.clear();
      tickets.clear();
      done.set_value();
    });
    done.get_future().wait();
  }
  void TearDown() override {
    // Close() runs on the loop's thread, like the accept callback. release() then waits for a task
    // on the same loop, and the listener is destroyed after the loops have stopped. It is empty if
    // start() was not called.
    if (listener) boost::asio::post(loops[0], [this] { listener->Close(); });
    release();
    loops.Stop();
    listener.reset();
  }

  // Declared first and so destroyed last, after the listener and the sockets that use its loop.
  EventLoops loops{1, 1, "test loop caught an exception"};
  std::optional<Listener> listener;
  std::vector<boost::asio::ip::tcp::socket> kept;  // on the loop's thread only
  std::vector<Ticket> tickets;
};

TEST_F(ListenerTest, PortZeroReportsTheBoundAddress) {
  start(0);
  ASSERT_GT(listener->Port(), 0);
  EXPECT_EQ(listener->Address(), "127.0.0.1:" + std::to_string(listener->Port()));
  int fd = test::ConnectLoopback(listener->Port());
  ASSERT_GE(fd, 0);
  // A client's connect can succeed before the listener has accepted it, so this waits up to 200
  // times 5 ms, one second.
  for (int i = 0; i < 200 && listener->Open() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(listener->Open(), 1u);
  ::close(fd);
}

// Connections over the cap get the protocol's last word and are closed; once a ticket goes,
// the next connection is taken again.
TEST_F(ListenerTest, CapRefusesUntilATicketGoes) {
  start(2);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(test::ConnectLoopback(listener->Port()));
  // Both connections must be counted before the third arrives, or that one could still find room.
  for (int i = 0; i < 200 && listener->Open() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(listener->Open(), 2u);
  int over = test::ConnectLoopback(listener->Port());
  bool closed = false;
  EXPECT_EQ(test::ReadFrom(over, 100, 5s, &closed), "full");
  EXPECT_TRUE(closed);
  ::close(over);
  EXPECT_EQ(listener->Open(), 2u);

  release();
  // No polling here: release() returns after the tickets are gone.
  EXPECT_EQ(listener->Open(), 0u);
  int next = test::ConnectLoopback(listener->Port());
  for (int i = 0; i < 200 && listener->Open() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(listener->Open(), 1u);
  // Silence shows that the connection was taken; a refused one would read "full".
  EXPECT_EQ(test::ReadFrom(next, 100, 100ms), "");
  for (int fd : held) ::close(fd);
  ::close(next);
}

TEST(ListenerBind, FailuresNameTheAddressAndTheStep) {
  boost::asio::io_context ctx;
  ListenerOptions any;
  any.address = "127.0.0.1:0";
  // Stays alive through the loop below, so that its port is in use when the last case binds to it
  // again.
  Listener first(ctx, any);
  ASSERT_EQ(first.Bind(), "");
  struct Case {
    std::string address;
    std::string failure;
  } cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"256.1.1.1:80", "listen tcp 256.1.1.1:80: lookup 256.1.1.1: "},
      {first.Address(), "listen tcp " + first.Address() + ": bind: "},
  };
  for (const auto& c : cases) {
    ListenerOptions o;
    o.address = c.address;
    Listener l(ctx, o);
    EXPECT_EQ(l.Bind().substr(0, c.failure.size()), c.failure) << c.address;
  }
}

}  // namespace
}  // namespace morvane::net
