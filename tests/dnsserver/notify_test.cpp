// NOTIFY to a secondary on loopback that answers only the third message: the retries come
// after about 2 and 4 seconds, carry the same ID and the SOA question for the root, and stop
// once answered; a newer serial starts afresh.
#include "dnsserver/notify.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dnsserver/wire.hpp"

namespace morvane::dnsserver {
namespace {

using namespace std::chrono_literals;

// One message as it arrived, with the sender, to whom the answer goes back, and the arrival time,
// from which the gaps are measured.
struct Received {
  std::string msg;
  sockaddr_storage from;
  std::chrono::steady_clock::time_point at;
};

TEST(DNSNotify, RetriedUntilAnswered) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The port is still zero, so the system picks a free one; getsockname then reads it back for the
  // target.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto target = ParseNotifyTarget("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(target);
  // A port must be a number. An IPv6 address may stand alone, but needs brackets when a port
  // follows.
  EXPECT_FALSE(ParseNotifyTarget("127.0.0.1:x"));
  EXPECT_TRUE(ParseNotifyTarget("fd42::1"));
  EXPECT_TRUE(ParseNotifyTarget("[fd42::1]:5300"));

  Notifier n({*target});
  ASSERT_EQ(n.Start(), "");
  const auto began = std::chrono::steady_clock::now();
  n.Announce(2026122101);
  std::vector<Received> got;
  while (got.size() < 3 && std::chrono::steady_clock::now() - began < 15s) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at its 15 s bound again when nothing has come.
    if (::poll(&p, 1, 200) != 1) continue;
    Received r;
    char buf[512];
    socklen_t flen = sizeof r.from;
    ssize_t k = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&r.from), &flen);
    // Makes sure that the header reads and the substr(12) below stay inside the message.
    ASSERT_GT(k, 12);
    r.msg.assign(buf, static_cast<size_t>(k));
    r.at = std::chrono::steady_clock::now();
    got.push_back(r);
  }
  ASSERT_EQ(got.size(), 3u);
  for (const Received& r : got) {
    EXPECT_EQ(dnswire::Get16(r.msg.data()), dnswire::Get16(got[0].msg.data()));
    // The opcode is the four bits above the lowest eleven of the flags.
    EXPECT_EQ((dnswire::Get16(r.msg.data() + 2) >> 11) & 0xf, dnswire::kNotify);
    // The root name in one byte, type 6 and class 1. Comparing up to the end also shows that
    // nothing follows the question.
    EXPECT_EQ(r.msg.substr(12), std::string("\0\0\6\0\1", 5));
  }
  auto gap = [&](int i) { return got[i + 1].at - got[i].at; };
  // The wait doubles from 2 s to 4 s; the bounds leave room for scheduling delays.
  EXPECT_GT(gap(0), 1500ms);
  EXPECT_LT(gap(0), 3000ms);
  EXPECT_GT(gap(1), 3500ms);
  EXPECT_LT(gap(1), 5000ms);
  // The answer: the same message with QR set.
  std::string answer = got[2].msg;
  answer[2] = static_cast<char>(answer[2] | 0x80);
  ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&got[2].from),
           sizeof(sockaddr_in));
  // The answer may be counted some time after sendto returns, so the count is polled.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (n.Acknowledged() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n.Acknowledged(), 1u);
  EXPECT_EQ(n.Sent(), 3u);
  pollfd p{fd, POLLIN, 0};
  // After 2 s and 4 s a further retry would be due at about 8 s, inside this wait of 9 s.
  EXPECT_EQ(::poll(&p, 1, 9000), 0) << "sent again after the answer";

  n.Announce(2026122102);
  EXPECT_EQ(::poll(&p, 1, 2000), 1) << "no NOTIFY for the next serial";
  n.Stop();
  ::close(fd);
}

}  // namespace
}  // namespace morvane::dnsserver
