// The one TCP listener as each protocol of the real binary meets it (HTTP, RTR, whois): clients
// that connect and send nothing, the connection cap, and running out of descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

struct Protocol {
  const char* name;
  std::vector<std::string> args;  // beyond the fixture's, to start the protocol's listener
  std::string started;            // the log entry whose "port" names its port; "": HTTP's
  std::string query;              // a complete query
  size_t answerSize;              // bytes to wait for (an answer that does not end the session)
  std::string answer;             // what the answer holds
  size_t cap;                     // connections open at once; 0: none
  std::string refusal;            // what a client over the cap is told before the close
  std::string paused;             // the log entry when accepting waits for descriptors
};

const Protocol kProtocols[] = {
    {"HTTP",
     {},
     "",
     "GET /api/nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
     SIZE_MAX,
     "HTTP/1.1 404 Not Found\r\n",
     0,
     "",
     ""},
    {"RTR",
     {"--RTRAddress", "127.0.0.1:0"},
     "Starting RTR server",
     std::string("\x01\x02\x00\x00\x00\x00\x00\x08", 8),  // Reset Query, version 1
     8,
     std::string("\x01\x03", 2),  // Cache Response
     0,
     "",
     "RTR listener cannot accept"},
    {"whois",
     {"--WhoisAddress", "127.0.0.1:0"},
     "whois service started",
     "-q version\n",
     SIZE_MAX,
     "% morvane whois service 1\n",
     256,
     "%ERROR:208: too many connections: try again later\n\n",
     "whois accept failed"},
};

void PrintTo(const Protocol& p, std::ostream* os) {
  *os << p.name;
}

class ListenerE2ETest : public ::testing::TestWithParam<Protocol> {
 protected:
  // Starts the binary on the ROA fixture and returns the protocol's port.
  int start() {
    const Protocol& p = GetParam();
    std::vector<std::string> args = p.args;
    args.push_back("--AutoPull=false");
    server = test::StartServer("roa", args);
    if (p.started.empty()) return server->port;
    if (!server->proc->WaitForLog(p.started)) return 0;
    for (const auto& e : server->proc->Log())
      if (e.Get("msg") == p.started) return std::atoi(e.Get("port").c_str());
    return 0;
  }
  // Whether a new client's query is answered.
  bool answered(int port) {
    const Protocol& p = GetParam();
    int fd = test::ConnectLoopback(port);
    if (fd < 0) return false;
    (void)!::send(fd, p.query.data(), p.query.size(), MSG_NOSIGNAL);
    std::string got = test::ReadFrom(fd, p.answerSize, 5s);
    ::close(fd);
    return got.find(p.answer) != std::string::npos;
  }
  size_t logged(const std::string& msg) {
    auto log = server->proc->Log();
    return std::count_if(log.begin(), log.end(),
                         [&](const auto& e) { return e.Get("msg") == msg; });
  }
  void stop() {
    server->proc->Signal(SIGINT);
    EXPECT_EQ(server->proc->Wait(), 0) << server->proc->Stderr();
  }

  std::unique_ptr<test::RunningServer> server;
};

// As many silent clients as the cap allows (whois's 256, or as many for a protocol without
// one) hold nobody back; over the cap a client is told so and closed, and once a silent client
// goes, a new one is served again.
TEST_P(ListenerE2ETest, SilentClientsAndTheCap) {
  const Protocol& p = GetParam();
  int port = start();
  ASSERT_GT(port, 0) << server->proc->Stderr();
  std::vector<int> silent;
  for (int i = 0; i < 256; ++i) {
    silent.push_back(test::ConnectLoopback(port));
    ASSERT_GE(silent.back(), 0);
  }
  std::this_thread::sleep_for(200ms);  // the listener has taken them
  if (p.cap) {
    int over = test::ConnectLoopback(port);
    bool closed = false;
    EXPECT_EQ(test::ReadFrom(over, SIZE_MAX, 5s, &closed), p.refusal);
    EXPECT_TRUE(closed);
    ::close(over);
    ::close(silent.back());
    silent.pop_back();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answered(port));
  for (int fd : silent) {
    bool closed = false;
    EXPECT_EQ(test::ReadFrom(fd, 1, 10ms, &closed), "");
    EXPECT_FALSE(closed) << "a silent client was let go early";
    ::close(fd);
  }
  stop();
}

// Out of descriptors, the listener waits and tries again (it neither fails nor spins); the
// clients it could take are served, and once descriptors are free again new clients are too.
TEST_P(ListenerE2ETest, OutOfDescriptorsItWaitsAndGoesOn) {
  const Protocol& p = GetParam();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 200;  // below the whois cap; the child inherits it, set back at once here
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int port = start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(port, 0) << server->proc->Stderr();
  ASSERT_TRUE(answered(port));

  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(test::ConnectLoopback(port));  // the backlog takes those it cannot
    ASSERT_GE(held.back(), 0);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server->proc->Running());
  if (!p.paused.empty()) {
    // Every 100 ms at most, not once per wake-up of a spinning loop.
    size_t pauses = logged(p.paused);
    EXPECT_GE(pauses, 1u);
    EXPECT_LE(pauses, 20u);
  }
  for (int fd : held) ::close(fd);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = answered(port);
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  stop();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ListenerE2ETest, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
