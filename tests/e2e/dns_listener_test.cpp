// The DNS listener of the real binary on loopback: bad input over UDP and TCP, pipelined and
// split frames, rate limiting with slip, a transfer client that never reads, and the status
// and metrics members. Real clients and secondaries are driven by tests/dnsserver/*.sh.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/loopback.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// A query for `labels` (wire form without the root byte) of `type`, with `id`.
std::string query(uint16_t id, const std::string& labels, uint16_t type, uint16_t klass = 1) {
  // The twelve header bytes: the id in network order, flags 0x0100 (recursion desired), one
  // question, and zero answer, authority and additional records.
  std::string m = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // The s suffix keeps the NUL byte that ends the name; a plain "\0" would be read as an empty C
  // string and append nothing.
  m += labels + "\0"s;
  m += {static_cast<char>(type >> 8), static_cast<char>(type), static_cast<char>(klass >> 8),
        static_cast<char>(klass)};
  // For "\4kyvo" the result is 12 header bytes, 5 of label, 1 root byte and 4 of type and class:
  // 22 bytes. The tests cut and patch messages at fixed offsets, so this layout must not shift.
  return m;
}

// DNS over TCP puts a two-byte big-endian length before each message. A 22-byte query gets 0x00
// 0x16 in front; sizes above 65535 would not fit.
std::string framed(const std::string& m) {
  return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size())} + m;
}

// Each byte goes through uint8_t because char may be signed: 0x81 would otherwise widen to a
// negative number and spoil the sum. The caller must make sure that `at + 1` lies within the
// message.
uint16_t get16(const std::string& m, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) |
                               static_cast<uint8_t>(m[at + 1]));
}

// A UDP socket bound to a chosen loopback address. The rate limit counts by client network, so a
// test that floods from one 127.0.x.1 leaves the allowance of the others untouched.
class UDPClient {
 public:
  explicit UDPClient(const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero from the value-initialisation, so the kernel picks a free one and
    // several clients can exist at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UDPClient() { ::close(fd_); }
  void send(int port, const std::string& m) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next answer, or "" when none comes within `wait`.
  std::string receive(std::chrono::milliseconds wait = 1000ms) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out and a poll error both end up as "". An empty datagram would read the same way, so
    // callers take "" as no answer.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
};

// One server serves the whole suite, so its counters and rate-limit state carry over from test to
// test. Checks on counters therefore use lower bounds, not exact values.
class DNSListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = test::StartServer("dns", {"--AutoPull=false", "--DNSAddress", "127.0.0.1:0",
                                       "--DNSRateLimit", "50", "--DNSRateSlip", "2"})
                 .release();
    // The listener was asked for port 0, so the port it really got is known only from its log
    // entry.
    for (const auto& e : server->proc->Log())
      if (e.Get("msg") == "Starting DNS listener") dnsPort = std::atoi(e.Get("port").c_str());
    ASSERT_NE(dnsPort, 0) << server->proc->Stderr();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Asks for the SOA (type 6) of the root, whose label part is empty, and wants the same id, rcode
  // 0 and exactly one answer record. Tests call it last to show that the server still works after
  // what they did to it. Its own source address keeps it clear of the flooded network.
  static bool answersSOA() {
    UDPClient c("127.0.2.1");
    c.send(dnsPort, query(7, "", 6));
    std::string a = c.receive();
    return a.size() > 12 && get16(a, 0) == 7 && (a[3] & 0xf) == 0 && get16(a, 6) == 1;
  }
  static nlohmann::json status() {
    auto r = test::Get(server->port, "/api/status");
    return nlohmann::json::parse(r.body, nullptr, false)["dns_listener"];
  }

  static inline test::RunningServer* server = nullptr;
  static inline int dnsPort = 0;
};

TEST_F(DNSListenerTest, BadDatagrams) {
  // The cases are cut from this 22-byte query: id at 0, flags at 2, question count at 4, answer
  // count at 6, name from 12. Cutting at 15 leaves "\4ky", a label that promises four bytes and
  // has two; the pointer 0xc00c refers to offset 12, which is itself.
  const std::string good = query(0x4242, "\4kyvo", 6);
  struct Case {
    const char* what;
    std::string msg;
    // 1 is a format error, 4 not implemented and 5 refused.
    int rcode;  // -1: no answer
  } cases[] = {
      {"empty", "", -1},
      {"eleven bytes", good.substr(0, 11), -1},
      {"a response", good.substr(0, 2) + "\x81\x00"s + good.substr(4), -1},
      {"no question", good.substr(0, 4) + "\0\0"s + good.substr(6, 6), 1},
      {"name cut short", good.substr(0, 15), 1},
      {"label of 64", good.substr(0, 12) + "\x40" + std::string(64, 'a') + "\0\0\6\0\1"s, 1},
      {"pointer in the question", good.substr(0, 12) + "\xc0\x0c\0\6\0\1"s, 1},
      {"claims an answer record", good.substr(0, 6) + "\0\1"s + good.substr(8), 1},
      {"opcode 2", good.substr(0, 2) + "\x11\x00"s + good.substr(4), 4},
      {"NOTIFY to the primary", good.substr(0, 2) + "\x21\x00"s + good.substr(4), 4},
      {"class CH", query(0x4242, "\7version\4bind", 16, 3), 5},
      {"AXFR over UDP", query(0x4242, "", 252), 5},
      {"over 4 KB", good + std::string(5000, 'x'), -1},
  };
  UDPClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.send(dnsPort, k.msg);
    // Silence can only be shown by waiting, so those cases wait a short 300 ms, while an expected
    // answer gets a generous two seconds.
    std::string a = c.receive(k.rcode < 0 ? 300ms : 2000ms);
    if (k.rcode < 0) {
      EXPECT_EQ(a, "");
      continue;
    }
    // Must stop the test here, since the header bytes are indexed next.
    ASSERT_GE(a.size(), 12u);
    EXPECT_EQ(get16(a, 0), 0x4242);
    // The top bit of the third byte marks a response; the low four bits of the fourth hold the
    // rcode.
    EXPECT_TRUE(a[2] & 0x80);
    EXPECT_EQ(a[3] & 0xf, k.rcode);
  }
  EXPECT_TRUE(answersSOA());
}

TEST_F(DNSListenerTest, FramesOverTCP) {
  // Two queries in one write, then one split across writes: three answers in order.
  int fd = test::ConnectLoopback(dnsPort);
  ASSERT_GE(fd, 0);
  std::string both = framed(query(1, "\4kyvo", 1)) + framed(query(2, "", 2));
  std::string third = framed(query(3, "\3www\4shop\4kyvo", 28));
  // Five bytes of the third frame are its length and three bytes of the message, so the server has
  // to keep a partial message until the rest comes.
  ASSERT_TRUE(test::SendAll(fd, both + third.substr(0, 5)));
  // Gives the first part time to arrive alone; without the pause both writes could be read as one.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test::SendAll(fd, third.substr(5)));
  std::string got;
  std::vector<uint16_t> ids;
  test::ReadUntil(
      fd, got,
      [&](const std::string& b) {
        // The walk starts again at the front of the buffer on each call, so ids found earlier must
        // go or they would be counted twice.
        ids.clear();
        size_t at = 0;
        // Counts a frame only when its length and its whole body have come. The id sits right
        // after the two length bytes.
        while (at + 2 <= b.size() && at + 2 + get16(b, at) <= b.size()) {
          ids.push_back(get16(b, at + 2));
          at += 2 + get16(b, at);
        }
        return ids.size() == 3;
      },
      3s);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3}));
  ::close(fd);

  struct Case {
    const char* what;
    std::string bytes;
    // When false, nothing is checked about the connection's end.
    bool closes;
    int rcode;  // of the one answer; -1: none
  } cases[] = {
      {"a zero-length frame", "\0\0"s, true, -1},
      {"a frame over 4 KB", "\x20\x00"s + std::string(100, 'x'), true, -1},
      {"garbage in a frame", framed("\x09\x09\x00\x00\x00\x02\0\0\0\0\0\0junk"s), false, 1},
      {"a frame cut short, then the end", "\0\x40" + query(9, "\4kyvo", 6), true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int c = test::ConnectLoopback(dnsPort);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(test::SendAll(c, k.bytes));
    // Ends only the sending side, so the server sees the end of input while the test can still
    // read. The case is found by its text, so rewording it would drop this step.
    if (std::string(k.what).find("then the end") != std::string::npos) ::shutdown(c, SHUT_WR);
    bool closed = false;
    // Where no answer is due, one byte is asked for, so the read ends by the close or the
    // time-out. Otherwise 14 bytes cover the length prefix and the DNS header.
    std::string a = test::ReadFrom(c, k.rcode < 0 ? 1 : 14, 3s, &closed);
    if (k.rcode >= 0) {
      ASSERT_GE(a.size(), 14u);
      // Index 5 is header byte 3, moved on by the two length bytes.
      EXPECT_EQ(a[5] & 0xf, k.rcode);
    } else {
      EXPECT_EQ(a, "");
    }
    if (k.closes) {
      EXPECT_TRUE(closed);
    }
    ::close(c);
  }
  EXPECT_TRUE(answersSOA());
}

// Over the limit half the answers are dropped and half sent truncated; other networks are
// answered as before.
TEST_F(DNSListenerTest, RateLimitWithSlip) {
  UDPClient flood("127.0.3.1");
  const std::string q = query(5, "\3www\4kyvo", 1);
  for (int i = 0; i < 200; ++i) flood.send(dnsPort, q);
  int full = 0, truncated = 0;
  // Reads until 300 ms pass without an answer, which is taken as the end of the flood's replies.
  for (std::string a; !(a = flood.receive(300ms)).empty();) {
    // Bit 0x02 of the third byte is the truncation flag.
    if (a[2] & 0x02)
      ++truncated;
    else
      ++full;
  }
  EXPECT_GE(full, 50);
  EXPECT_LE(full, 60);  // the burst, and what the bucket refilled meanwhile
  // If 54 of the 200 are answered in full, 146 are over the limit, and a slip of 2 makes that 73
  // truncated and 73 dropped. The bounds leave room for refill.
  EXPECT_GE(truncated, 60);
  EXPECT_LE(truncated, 80);
  EXPECT_TRUE(answersSOA());
  auto s = status();
  EXPECT_GE(s["rate_limited"]["dropped"].get<int>(), 60);
  EXPECT_GE(s["rate_limited"]["slipped"].get<int>(), 60);
}

TEST_F(DNSListenerTest, StatusAndMetrics) {
  UDPClient c;
  // Sends a query that gets refused, so the refused counter is at least one even when this test
  // runs alone. Waiting for the answer puts it before the status request.
  c.send(dnsPort, query(8, "\7version\4bind", 16, 3));
  ASSERT_NE(c.receive(), "");
  auto s = status();
  ASSERT_TRUE(s.is_object()) << s;
  EXPECT_EQ(s["zones"], nlohmann::json::array({"."}));
  EXPECT_GT(s["serial"].get<uint64_t>(), 1700000000u);
  EXPECT_EQ(s["commit"], server->commit);
  // The same fixture gives eleven distinct names with NS records in the root zone test's table.
  EXPECT_EQ(s["delegations"], 11);
  EXPECT_EQ(s["port"], dnsPort);
  EXPECT_GE(s["answers"]["refused"].get<int>(), 1);
  for (const char* member : {"queries", "answers", "transfers", "notify", "rate_limited"})
    EXPECT_TRUE(s[member].is_object()) << member;
  auto m = test::Get(server->port, "/api/metrics").body;
  for (const char* family :
       {"morvane_dns_serial ", "morvane_dns_queries_total{transport=\"udp\"}",
        "morvane_dns_answers_total{kind=\"refused\"}", "morvane_dns_transfers_total{kind=\"axfr\"}",
        "morvane_dns_notify_total{result=\"acknowledged\"} 0"})
    EXPECT_NE(m.find(family), std::string::npos) << family;
}

// A client that asks for the whole zone and never reads holds one message and is closed after
// the write time-out, while everyone else is served.
TEST(DNSListenerStall, TransferClientThatNeverReads) {
  test::TempDir dir;
  const std::string reg = dir.path() + "/registry";
  test::MakeGitRegistry("dns", reg);
  // Makes the zone large, so that a transfer cannot fit into the socket buffers and the server's
  // write really blocks.
  for (int i = 0; i < 20000; ++i) {
    std::string name = "tld" + std::to_string(i);
    test::WriteFile(reg + "/data/dns/" + name, "domain:             " + name +
                                                   "\nnserver:            ns1." + name +
                                                   " 172.20.0." + std::to_string(i % 250) + "\n");
  }
  test::CommitRegistry(reg);
  test::ServerProcess proc({"--RegDir", reg, "--BindAddress", "127.0.0.1:0",
                            "--StaticRoot=", "--AutoPull=false", "--DNSAddress", "127.0.0.1:0"});
  const int httpPort = proc.WaitForListening(60s);
  ASSERT_NE(httpPort, 0) << proc.Stderr();
  int port = 0;
  for (const auto& e : proc.Log())
    if (e.Get("msg") == "Starting DNS listener") port = std::atoi(e.Get("port").c_str());
  ASSERT_NE(port, 0);

  int stalled = test::ConnectLoopback(port);
  ASSERT_GE(stalled, 0);
  // A small receive buffer makes the kernel take in little on behalf of the client that never
  // reads.
  int small = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(test::SendAll(stalled, framed(query(11, "", 252))));
  // Lets the server fill the buffers and get stuck before its connections are counted.
  std::this_thread::sleep_for(500ms);
  auto connections = [&] {
    auto r = test::Get(httpPort, "/api/status");
    return nlohmann::json::parse(r.body, nullptr, false)["dns_listener"]["connections"];
  };
  EXPECT_EQ(connections(), 1);
  // Others are served at once meanwhile, over both transports.
  int other = test::ConnectLoopback(port);
  ASSERT_TRUE(test::SendAll(other, framed(query(12, "", 6))));
  EXPECT_GE(test::ReadFrom(other, 14, 2s).size(), 14u);
  ::close(other);
  UDPClient c;
  c.send(port, query(13, "\4kyvo", 2));
  EXPECT_NE(c.receive(), "");
  // The write time-out has to pass within this time. The stalled socket stays open on the client's
  // side until the end, so a count of zero means the server closed it.
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  while (connections() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(500ms);
  EXPECT_EQ(connections(), 0);
  EXPECT_TRUE(proc.WaitForLog("DNS client does not read, closing", 1s));
  ::close(stalled);
}

}  // namespace
}  // namespace morvane
