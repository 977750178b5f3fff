// The whois service on loopback with small limits: answers on the wire, the idle time-out, the
// connection cap, half-sent queries and a client that never reads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lookup/lookup_fixture.hpp"
#include "platform/http/work_pool.hpp"
#include "whois/transport.hpp"

namespace morvane::whois {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(int port) : fd_(test::ConnectLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  void Send(std::string_view s) { test::SendAll(fd_, s); }
  void FinishSending() { shutdown(fd_, SHUT_WR); }
  // Reads until the peer closes or `timeout` passes; `closed` says which.
  std::string ReadAll(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    return test::ReadFrom(fd_, std::string::npos, timeout, closed);
  }

 private:
  int fd_ = -1;
};

class WhoisTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = test::LookupFixtureEngine();
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.limits.idle = 300ms;
    o.limits.write = 500ms;
    o.limits.maxConnections = 3;
    o.engine = [this] { return engine_; };
    o.threads = 2;
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_EQ(server_->Start(), "");
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }

  std::shared_ptr<const LookupEngine> engine_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(WhoisTransportTest, AnswersAndClosesLikeAWhoisServer) {
  Client c(port_);
  ASSERT_TRUE(c.Connected());
  c.Send("as4242420003\r\n");
  bool closed = false;
  std::string got = c.ReadAll(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("aut-num:            AS4242420003\n"), std::string::npos) << got;

  // bgpq4's opening, in one write, answered while the connection stays open.
  Client b(port_);
  b.Send("!!\n!nbgpq4 1.9\n!gas4242420001\n");
  EXPECT_EQ(b.ReadAll(200ms, &closed), "C\nA28\n172.20.0.0/16 172.20.1.5/32\nC\n");
  EXPECT_FALSE(closed);
  b.Send("!q\n");
  b.ReadAll(5s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(WhoisTransportTest, IdleAndHalfSentQueries) {
  // Nothing sent: closed after the idle time-out with a last word.
  Client idle(port_);
  bool closed = false;
  auto start = std::chrono::steady_clock::now();
  std::string got = idle.ReadAll(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "%ERROR:301: connection idle for too long\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // Half a line and no more: the same.
  Client half(port_);
  half.Send("AS42424");
  EXPECT_EQ(half.ReadAll(5s, &closed), "%ERROR:301: connection idle for too long\n\n");
  EXPECT_TRUE(closed);

  // A line without its line end, and the sending side closed: answered.
  Client ended(port_);
  ended.Send("AS4242420003");
  ended.FinishSending();
  got = ended.ReadAll(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("aut-num:            AS4242420003\n"), std::string::npos) << got;
}

TEST_F(WhoisTransportTest, ConnectionsOverTheCapAreTold) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    held.back()->Send("!!\n");
  }
  std::this_thread::sleep_for(50ms);
  Client over(port_);
  bool closed = false;
  EXPECT_EQ(over.ReadAll(2s, &closed), "%ERROR:208: too many connections: try again later\n\n");
  EXPECT_TRUE(closed);
  held.clear();
  std::this_thread::sleep_for(100ms);
  Client again(port_);
  again.Send("!gas4242420001\n");
  EXPECT_EQ(again.ReadAll(2s, &closed), "A28\n172.20.0.0/16 172.20.1.5/32\nC\n");
}

// A client that sends thousands of queries and reads nothing holds at most one batch of
// answers in the server, which lets it go after the write time-out; others are served.
TEST_F(WhoisTransportTest, AClientThatNeverReads) {
  Client greedy(port_);
  std::string flood = "!!\n";
  const size_t queries = 20000;
  for (size_t i = 0; i < queries; ++i) flood += "!oKYVO-MNT\n";
  std::thread sender([&] { greedy.Send(flood); });
  std::this_thread::sleep_for(1500ms);

  Client other(port_);
  other.Send("!gas4242420001\n");
  bool closed = false;
  EXPECT_EQ(other.ReadAll(2s, &closed), "A28\n172.20.0.0/16 172.20.1.5/32\nC\n");

  std::string got = greedy.ReadAll(5s, &closed);
  EXPECT_TRUE(closed);
  std::string one;
  {
    Session s(Limits{}, [this] { return engine_; });
    s.Received("!oKYVO-MNT\n");
    s.Next(one);
  }
  EXPECT_GT(one.size(), 1000u);
  EXPECT_LT(got.size(), one.size() * queries / 2);
  greedy.FinishSending();
  sender.join();
}

// Long answers are made on the pool given; stopping while clients still ask for them waits for
// the jobs handed to it, those queued included, and leaves the pool to its owner.
TEST(WhoisServerTest, StopsWithLongAnswersInProgressOnASharedPool) {
  auto engine = test::LookupFixtureEngine();
  http::WorkPool pool(1, 4);
  for (int round = 0; round < 3; ++round) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.engine = [engine] { return engine; };
    o.threads = 2;
    o.pool = &pool;
    auto server = std::make_unique<Server>(std::move(o));
    ASSERT_EQ(server->Start(), "");
    std::vector<std::unique_ptr<Client>> clients;
    std::string flood = "!!\n";
    for (int i = 0; i < 200; ++i) flood += "!oKYVO-MNT\n!iAS-ALPHA,1\n";
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<Client>(server->Port()));
      clients.back()->Send(flood);
    }
    std::string first = clients[0]->ReadAll(200ms);
    EXPECT_TRUE(first.starts_with("A")) << first.substr(0, 40);
    server.reset();
  }
  // The pool still works for others.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.TrySubmit([&] { ran = true; }));
  for (int i = 0; i < 100 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}

TEST(WhoisServerTest, BadAddresses) {
  for (const char* a : {"127.0.0.1", "[::1", "256.0.0.1:43x"}) {
    ServerOptions o;
    o.address = a;
    Server s(std::move(o));
    EXPECT_NE(s.Start(), "") << a;
  }
}

}  // namespace
}  // namespace morvane::whois
