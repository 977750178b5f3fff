// Answers that follow a feed, through the real server on loopback: what they receive and when,
// the cap on followers, heartbeats on a quiet stream, and the ends of a stream (a client that
// goes, one that never reads, the server's shutdown).
#include "platform/http/feed.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/http/http.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"
#include "support/support.hpp"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using test::Running;

std::shared_ptr<const std::string> part(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

class FeedTest : public ::testing::Test {
 protected:
  explicit FeedTest(Feed::Options o = {.maxFollowers = 3, .heartbeat = ": beat\n\n"})
      : feed(std::move(o)) {}

  ServerOptions options() {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.readTimeout = 400ms;
    o.writeTimeout = 500ms;
    o.idleTimeout = 600ms;
    o.threads = 2;
    o.handler = [this](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/event-stream");
      if (r.path == "/late") {
        // A part published while the answer is made is not lost between the two.
        uint64_t after = feed.Last();
        w.Write("start\n");
        feed.Publish(part("meanwhile\n"));
        w.Follow(feed, after);
        return;
      }
      if (r.path == "/deferred") {
        w.Defer([this](ResponseWriter& dw) {
          dw.Write("start\n");
          dw.Follow(feed, feed.Last());
        });
        return;
      }
      w.Write("start\n");
      w.Follow(feed, feed.Last());
    };
    return o;
  }

  // A raw client that has asked for `path` and read up to "start\n".
  int follow(int port, std::string_view path = "/", std::string* got = nullptr) {
    int fd = test::ConnectLoopback(port);
    test::SendAll(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string buf;
    test::ReadUntil(
        fd, buf, [](const std::string& b) { return b.find("start\n") != std::string::npos; }, 2s);
    if (got) *got = buf;
    return fd;
  }

  static std::string readFor(int fd, std::string_view want, std::chrono::milliseconds limit,
                             bool* closed = nullptr) {
    std::string buf;
    test::ReadUntil(
        fd, buf, [&](const std::string& b) { return b.find(want) != std::string::npos; }, limit,
        closed);
    return buf;
  }

  Feed feed;  // outlives the servers of the tests
};

TEST_F(FeedTest, FollowersGetEachPartAsItIsPublished) {
  Running s(options());
  std::string head;
  int a = follow(s.port(), "/", &head);
  int b = follow(s.port(), "/deferred");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  ASSERT_TRUE(test::WaitUntil([&] { return feed.Followers() == 2; }));
  // Give both a moment to park: a part published before that reaches them from the kept ones.
  std::this_thread::sleep_for(50ms);
  feed.Publish(part("one\n"));
  feed.Publish(part("two\n"));
  for (int fd : {a, b}) {
    std::string got = readFor(fd, "two\n", 2s);
    size_t one = got.find("one\n"), two = got.find("two\n");
    ASSERT_NE(one, std::string::npos) << got;
    EXPECT_LT(one, two);
    // Chunked: each batch of parts is one chunk.
    EXPECT_NE(got.find("\r\n"), std::string::npos);
  }
  // Late: the part published between the answer's start and its parking arrives too.
  std::string got;
  int c = follow(s.port(), "/late", &got);
  if (got.find("meanwhile\n") == std::string::npos) got += readFor(c, "meanwhile\n", 2s);
  EXPECT_NE(got.find("meanwhile\n"), std::string::npos) << got;
  for (int fd : {a, b})
    EXPECT_NE(readFor(fd, "meanwhile\n", 2s).find("meanwhile"), std::string::npos);
  for (int fd : {a, b, c}) close(fd);
  EXPECT_TRUE(test::WaitUntil([&] { return feed.Followers() == 0; }));
}

TEST_F(FeedTest, FollowersBeyondTheCapGet503UntilOneGoes) {
  Running s(options());
  int fds[3];
  for (int& fd : fds) fd = follow(s.port());
  ASSERT_TRUE(test::WaitUntil([&] { return feed.Followers() == 3; }));
  test::HttpResponse refused = test::Get(s.port(), "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.body, "503 Service Unavailable: too many streams open, try again shortly\n");
  EXPECT_EQ(feed.Followers(), 3u);
  close(fds[0]);
  ASSERT_TRUE(test::WaitUntil([&] { return feed.Followers() == 2; }));
  std::string head;
  int again = follow(s.port(), "/", &head);
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  for (int fd : {fds[1], fds[2], again}) close(fd);
}

// A quiet stream outlives the write time-out and gets a heartbeat every interval.
TEST_F(FeedTest, QuietStreamGetsHeartbeatsAndStaysOpen) {
  Feed quick({.heartbeat = ": beat\n\n", .every = 300ms});
  ServerOptions o = options();
  o.handler = [&](ResponseWriter& w, Request&) {
    w.Write("start\n");
    w.Follow(quick, quick.Last());
  };
  Running s(std::move(o));
  int fd = follow(s.port());
  auto begun = std::chrono::steady_clock::now();
  bool closed = false;
  std::string got = readFor(fd, ": beat\n\n: beat\n\n: beat\n\n", 3s, &closed);
  EXPECT_FALSE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 800ms);  // three beats, 300 ms apart
  size_t beats = 0;
  for (size_t at = got.find(": beat"); at != std::string::npos; at = got.find(": beat", at + 1))
    ++beats;
  EXPECT_GE(beats, 3u) << got;
  quick.Publish(part("news\n"));
  EXPECT_NE(readFor(fd, "news\n", 2s).find("news\n"), std::string::npos);
  close(fd);
  s.server().Shutdown(0ms);
}

// A client that reads nothing is cut off once the socket is full and the write time-out has
// run; one that goes away is counted out at once; the others go on.
TEST_F(FeedTest, ClientsThatNeverReadOrGoAwayAreLetGo) {
  Running s(options());
  int stalled = follow(s.port());
  int reader = follow(s.port());
  int leaving = follow(s.port());
  ASSERT_TRUE(test::WaitUntil([&] { return feed.Followers() == 3; }));
  close(leaving);
  ASSERT_TRUE(test::WaitUntil([&] { return feed.Followers() == 2; }));

  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[65536];
    while (!done && read(reader, buf, sizeof buf) > 0) {
    }
  });
  const auto big = part(std::string(256 << 10, 'x'));
  auto start = std::chrono::steady_clock::now();
  // Publishes until the stalled follower is let go; the socket buffers take a few megabytes.
  while (feed.Followers() == 2 && std::chrono::steady_clock::now() - start < 10s) {
    feed.Publish(big);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(feed.Followers(), 1u);
  feed.Publish(part("after\n"));
  done = true;
  close(stalled);
  drain.join();
  close(reader);
}

// Shutdown does not wait for streams: they have no end of their own.
TEST_F(FeedTest, ShutdownClosesStreamsAtOnce) {
  auto server = std::make_unique<Running>(options());
  int fd = follow(server->port());
  ASSERT_TRUE(test::WaitUntil([&] { return feed.Followers() == 1; }));
  auto start = std::chrono::steady_clock::now();
  server->server().Shutdown(5s);
  EXPECT_EQ(server->Join(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  bool closed = false;
  readFor(fd, "never", 2s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(feed.Followers(), 0u);
  close(fd);
}

// HEAD gets the head alone and takes no place among the followers.
TEST_F(FeedTest, HeadRequestsDoNotFollow) {
  Running s(options());
  test::HttpConn c(s.port());
  c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  test::HttpResponse r = c.Read(2s, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(feed.Followers(), 0u);
}

}  // namespace
}  // namespace morvane::http
