#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/log.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpResponse;
using test::Running;

// Handlers of the transport tests, chosen by path.
struct TestHandlers {
  std::atomic<int> slowStarted{0};
  // Deferred work waits until released.
  std::atomic<int> deferredStarted{0};
  std::atomic<int> deferredAsked{0};  // handed to the workers, started or not
  std::atomic<int> partsMade{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::shared_ptr<const std::string> big = std::make_shared<std::string>(4 << 20, 'x');

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path == "/hello") return w.Write("hello");
      if (r.path == "/remote") return w.Write(r.remote);
      if (r.path == "/echo") {
        w.Header().Set("Content-Type", "text/plain");
        return w.Write(r.method + " " + r.target + " " + std::string(r.headers.Get("X-Test")));
      }
      if (r.path == "/shared") {
        w.Write("a");
        w.WriteShared(std::make_shared<std::string>("bcd"));
        return w.Write("e");
      }
      if (r.path == "/big") return w.WriteShared(big);
      if (r.path == "/slow") {
        // On a worker, as long answers are: the connections that share its loop go on.
        w.Defer([this](ResponseWriter& dw) {
          ++slowStarted;
          std::this_thread::sleep_for(400ms);
          dw.Write("done");
        });
        return;
      }
      if (r.path == "/thread") {
        std::ostringstream id;
        id << std::this_thread::get_id();
        return w.Write(id.str());
      }
      if (r.path == "/throw") throw std::runtime_error("boom");
      if (r.path == "/deferred") {
        ++deferredAsked;
        w.Defer([this](ResponseWriter& dw) {
          ++deferredStarted;
          std::unique_lock lk(mu);
          cv.wait_for(lk, 5s, [this] { return released; });
          dw.Header().Set("Content-Type", "text/plain");
          dw.Write("deferred");
        });
        return;
      }
      if (r.path == "/stream") {
        // ?N parts of 64 KB, made only as the client takes them.
        int parts = std::atoi(r.rawQuery.c_str());
        w.Defer([this, parts](ResponseWriter& dw) {
          auto n = std::make_shared<int>(0);
          dw.WriteStream([this, n, parts](std::string& part) {
            ++partsMade;
            part.assign(64 << 10, static_cast<char>('a' + *n % 26));
            return ++*n < parts;
          });
        });
        return;
      }
      if (r.path == "/stream-slow") {
        // Small parts, each taking a while to make: the answer outlasts the write time-out.
        w.Defer([](ResponseWriter& dw) {
          dw.WriteStream([](std::string& part) {
            std::this_thread::sleep_for(20ms);
            part.assign(1024, 's');
            return true;
          });
        });
        return;
      }
      if (r.path == "/stream-throw") {
        // Fails while making its fourth part.
        w.Defer([](ResponseWriter& dw) {
          auto n = std::make_shared<int>(0);
          dw.WriteStream([n](std::string& part) {
            if (++*n == 4) throw std::runtime_error("part boom");
            part.assign(64 << 10, 'x');
            return true;
          });
        });
        return;
      }
      if (r.path == "/deferred-throw") {
        w.Defer([](ResponseWriter&) { throw std::runtime_error("deferred boom"); });
        return;
      }
      if (r.path == "/nocontent") {
        w.WriteHeader(204);
        return w.Write("ignored");
      }
      Error(w, "404 page not found", 404);
    };
  }
};

class ServerTest : public ::testing::Test {
 protected:
  ServerOptions options(std::string address = "127.0.0.1:0") {
    ServerOptions o;
    o.address = std::move(address);
    o.handler = handlers.handler();
    o.readTimeout = 400ms;
    o.writeTimeout = 2s;
    o.idleTimeout = 600ms;
    o.threads = 2;
    return o;
  }
  TestHandlers handlers;
};

const char* kGet = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ServerTest, KeepAliveAnswersWithDateAndLength) {
  Running s(options());
  ASSERT_GT(s.port(), 0);
  HttpConn c(s.port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(kGet));
    HttpResponse a = c.Read();
    ASSERT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(a.Header("Content-Length"), "5");
    EXPECT_EQ(a.Header("Connection"), "");
    EXPECT_TRUE(std::regex_match(a.Header("Date"),
                                 std::regex(R"(\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT)")));
  }
  // Pipelined requests are answered in order on the same connection.
  ASSERT_TRUE(
      c.Send("GET /echo?x=1 HTTP/1.1\r\nHost: t\r\nX-Test: one\r\n\r\n"
             "GET /shared HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "GET /echo?x=1 one");
  EXPECT_EQ(c.Read().body, "abcde");
}

// A request that arrives while its connection reads nothing (its answer before is being made
// on a worker, or waits for the client to make room) is answered once that answer is out,
// with no further byte from the client to wake the connection; so are pipelined requests that
// take more than one read.
TEST_F(ServerTest, RequestsArrivingBetweenReadsAreAnswered) {
  struct Case {
    const char* name;
    const char* first;
    std::function<void()> letGo;  // lets the first answer go out
    size_t firstBytes;
  };
  const Case cases[] = {
      {"behind a deferred answer", "GET /deferred HTTP/1.1\r\nHost: t\r\n\r\n",
       [this] { handlers.Release(); }, 8},
      {"behind an answer the client takes late", "GET /big HTTP/1.1\r\nHost: t\r\n\r\n", [] {},
       handlers.big->size()},
  };
  Running s(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(s.port());
    ASSERT_TRUE(conn.Send(c.first));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn.Send(kGet));
    std::this_thread::sleep_for(100ms);
    c.letGo();
    HttpResponse a = conn.Read(3s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), c.firstBytes);
    HttpResponse b = conn.Read(2s);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "hello");
  }
  HttpConn conn(s.port());
  std::string many;
  constexpr int kPipelined = 1000;  // 32 KB of requests
  for (int i = 0; i < kPipelined; ++i) many += kGet;
  ASSERT_TRUE(conn.Send(many));
  for (int i = 0; i < kPipelined; ++i) ASSERT_EQ(conn.Read(2s).body, "hello") << i;
}

TEST_F(ServerTest, ConnectionHandlingByVersionAndHeader) {
  Running s(options());
  struct Case {
    const char* request;
    const char* connection;  // expected Connection header of the answer
    bool closes;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /hello HTTP/1.0\r\n\r\n", "close", true},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    HttpConn conn(s.port());
    ASSERT_TRUE(conn.Send(c.request));
    HttpResponse a = conn.Read();
    EXPECT_EQ(a.status, 200) << c.request;
    EXPECT_EQ(a.Header("Connection"), c.connection) << c.request;
    EXPECT_EQ(conn.WaitClosed(200ms), c.closes) << c.request;
  }
}

TEST_F(ServerTest, AnswerFraming) {
  Running s(options());
  HttpConn c(s.port());
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  HttpResponse head = c.Read(5s, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5");
  ASSERT_TRUE(c.Send("GET /nocontent HTTP/1.1\r\nHost: t\r\n\r\n"));
  HttpResponse none = c.Read();
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.Header("Content-Length"), "");
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  HttpResponse thrown = c.Read();
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "Internal Server Error\n");
  // A small request body is read and dropped; the connection goes on.
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde" +
                     std::string(kGet)));
  EXPECT_EQ(c.Read().body, "GET /echo ");
  EXPECT_EQ(c.Read().body, "hello");
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  HttpResponse big = c.Read(10s);
  EXPECT_EQ(big.body.size(), handlers.big->size());
}

TEST_F(ServerTest, BadInputIsRefusedAndClosed) {
  Running s(options());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"GET /hello HTTP/9.9\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 << 10, 'a') + "\r\n\r\n",
       431},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    HttpConn conn(s.port());
    conn.Send(c.request);
    HttpResponse a = conn.Read();
    EXPECT_EQ(a.status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(a.Header("Connection"), "close") << c.request.substr(0, 60);
    EXPECT_TRUE(conn.WaitClosed(3s)) << c.request.substr(0, 60);
  }
  // The server still serves.
  HttpConn after(s.port());
  after.Send(kGet);
  EXPECT_EQ(after.Read().status, 200);
}

TEST_F(ServerTest, SlowAndIdleClientsAreCut) {
  Running s(options());
  auto start = std::chrono::steady_clock::now();
  // Half a request and then silence: cut at the read time-out, without an answer.
  HttpConn half(s.port());
  half.Send("GET /hello HTTP/1.1\r\nHost: t\r\n");
  // A trickle of bytes does not extend the read time-out: it covers the whole request.
  HttpConn trickle(s.port());
  std::string req = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  for (int i = 0; i < 12 && trickle.Send(req); ++i) {
    req = "a";
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(half.WaitClosed(2s));
  EXPECT_EQ(half.Pending(), "");
  EXPECT_TRUE(trickle.WaitClosed(2s));
  EXPECT_EQ(trickle.Pending(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A kept-alive connection is closed after the idle time-out, not before; a request that
  // comes after a pause longer than the read time-out has a read time-out of its own.
  HttpConn idle(s.port());
  idle.Send(kGet);
  ASSERT_EQ(idle.Read().status, 200);
  std::this_thread::sleep_for(500ms);
  idle.Send(kGet);
  ASSERT_EQ(idle.Read().status, 200);
  EXPECT_FALSE(idle.WaitClosed(300ms));
  EXPECT_TRUE(idle.WaitClosed(2s));
}

TEST_F(ServerTest, VanishedClientsFreeTheirConnections) {
  Running s(options());
  for (int i = 0; i < 20; ++i) {
    HttpConn mid(s.port());
    mid.Send("GET /hel");  // gone in the middle of a request
    HttpConn answer(s.port());
    answer.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");  // gone before reading the answer
  }
  HttpConn c(s.port());
  c.Send(kGet);
  EXPECT_EQ(c.Read().status, 200);
  c.Close();
  // Nothing is left in progress, so the shutdown does not wait for its deadline.
  auto start = std::chrono::steady_clock::now();
  s.server().Shutdown(5s);
  EXPECT_EQ(s.Join(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ServerTest, ShutdownLetsRequestsInProgressFinish) {
  Running s(options());
  HttpConn idle(s.port());
  idle.Send(kGet);
  ASSERT_EQ(idle.Read().status, 200);
  HttpConn busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 200 && handlers.slowStarted == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handlers.slowStarted, 1);

  std::thread stopper([&] { s.server().Shutdown(3s); });
  // The idle connection is closed at once; the busy one gets its answer, then is closed.
  EXPECT_TRUE(idle.WaitClosed(300ms));
  HttpResponse a = busy.Read(3s);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "done");
  EXPECT_TRUE(busy.WaitClosed(2s));
  stopper.join();
  EXPECT_EQ(s.Join(), "");
  HttpConn late(s.port());
  EXPECT_FALSE(late.ok());
}

TEST_F(ServerTest, ShutdownDeadlineClosesWhatRemains) {
  ServerOptions o = options();
  o.readTimeout = 30s;
  Running s(o);
  HttpConn stuck(s.port());
  stuck.Send("GET /hello HTTP/1.1\r\n");  // a request in progress that never completes
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  s.server().Shutdown(300ms);
  EXPECT_EQ(s.Join(), "");
  EXPECT_TRUE(stuck.WaitClosed(1s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST_F(ServerTest, BindForms) {
  // Dual-stack: the IPv6 socket takes IPv4 clients, which show as IPv4 addresses.
  Running dual(options("[::]:0"));
  ASSERT_GT(dual.port(), 0);
  HttpConn v4(dual.port());
  v4.Send("GET /remote HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(std::regex_match(v4.Read().body, std::regex(R"(127\.0\.0\.1:\d+)")));
  HttpConn v6(dual.port(), true);
  if (v6.ok()) {
    v6.Send("GET /remote HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(std::regex_match(v6.Read().body, std::regex(R"(\[::1\]:\d+)")));
  }
  Running every(options(":0"));
  HttpConn e(every.port());
  e.Send(kGet);
  EXPECT_EQ(e.Read().body, "hello");
}

TEST_F(ServerTest, ListenFailuresAreReturned) {
  Running first(options());
  ASSERT_GT(first.port(), 0);
  struct Case {
    std::string address;
    std::string text;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(first.port()), "in use"},
      {"nonsense", "missing port"},
      {"127.0.0.1:99999", "invalid port"},
      {"[::1", "missing ']'"},
  };
  for (const auto& c : cases) {
    ServerOptions o = options(c.address);
    Server s(o);
    std::string err = s.ListenAndServe();
    EXPECT_NE(err.find(c.text), std::string::npos) << c.address << ": " << err;
    EXPECT_EQ(s.WaitUntilListening(10ms), 0);
  }
}

TEST_F(ServerTest, ShutdownBeforeListeningEndsServingAtOnce) {
  Server s(options());
  s.Shutdown(0ms);
  EXPECT_EQ(s.ListenAndServe(), "");
}

// Deferred answers run on the workers: the loops go on serving meanwhile, a full queue gets 503
// with Retry-After, and what deferred work throws becomes a 500.
TEST_F(ServerTest, DeferredAnswersRunOffTheLoops) {
  ServerOptions o = options();
  o.threads = 1;
  o.workers = 1;
  o.workQueue = 1;
  Running s(std::move(o));
  const char* kDeferred = "GET /deferred HTTP/1.1\r\nHost: t\r\n\r\n";
  HttpConn running(s.port()), queued(s.port()), refused(s.port());
  running.Send(kDeferred);
  for (int i = 0; i < 200 && handlers.deferredStarted == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handlers.deferredStarted, 1);
  queued.Send(kDeferred);
  std::this_thread::sleep_for(50ms);
  refused.Send(kDeferred);
  HttpResponse busy = refused.Read(2s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  // The only loop is free while the worker is held.
  HttpConn other(s.port());
  other.Send(kGet);
  EXPECT_EQ(other.Read(1s).body, "hello");
  handlers.Release();
  for (HttpConn* c : {&running, &queued}) {
    HttpResponse a = c->Read(3s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "deferred");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain");
  }
  // The connection goes on after a deferred answer.
  running.Send("GET /deferred-throw HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(running.Read(2s).status, 500);
  running.Send(kGet);
  EXPECT_EQ(running.Read(2s).body, "hello");
}

// Connections fill one loop up to eight before the next loop takes any, and a closed
// connection no longer counts: the same clients again share one loop.
TEST_F(ServerTest, ConnectionsFillLoopsInTurn) {
  ServerOptions o = options();
  o.threads = 3;
  Running s(o);
  auto threadOf = [](HttpConn& c) {
    c.Send("GET /thread HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.Read(2s).body;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<HttpConn>> conns;
    std::vector<std::string> threads;
    for (int i = 0; i < 10; ++i) {
      conns.push_back(std::make_unique<HttpConn>(s.port()));
      threads.push_back(threadOf(*conns.back()));
    }
    EXPECT_EQ(std::set<std::string>(threads.begin(), threads.begin() + 8).size(), 1u) << round;
    EXPECT_NE(threads[8], threads[0]) << round;
    EXPECT_EQ(threads[9], threads[8]) << round;
    for (auto& c : conns) c->Close();
    // Each loop counts a connection off as it ends.
    std::this_thread::sleep_for(200ms);
  }
}

// A loop sending a large answer counts as full: new connections go to the other loops, and
// come back to it once the answer is done.
TEST_F(ServerTest, LoopStreamingAnAnswerTakesNewConnectionsLast) {
  ServerOptions o = options();
  o.threads = 3;
  Running s(o);
  auto threadOf = [](HttpConn& c) {
    c.Send("GET /thread HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.Read(2s).body;
  };
  HttpConn streaming(s.port());
  const std::string first = threadOf(streaming);
  streaming.Send("GET /stream?1000 HTTP/1.1\r\nHost: t\r\n\r\n");  // and take none of it
  std::this_thread::sleep_for(300ms);
  std::vector<std::unique_ptr<HttpConn>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<HttpConn>(s.port()));
    EXPECT_NE(threadOf(*others.back()), first) << i;
  }
  others.clear();
  streaming.Close();
  std::this_thread::sleep_for(300ms);
  HttpConn later(s.port());
  EXPECT_EQ(threadOf(later), first);
}

// Work still running or queued at shutdown is finished and answered within the deadline.
TEST_F(ServerTest, ShutdownWithDeferredWorkQueued) {
  ServerOptions o = options();
  o.workers = 1;
  o.workQueue = 4;
  auto s = std::make_unique<Running>(std::move(o));
  const char* kDeferred = "GET /deferred HTTP/1.1\r\nHost: t\r\n\r\n";
  HttpConn a(s->port()), b(s->port());
  a.Send(kDeferred);
  b.Send(kDeferred);
  // Both are with the workers, one running and one queued, before the shutdown begins.
  for (int i = 0; i < 400 && (handlers.deferredStarted == 0 || handlers.deferredAsked < 2); ++i)
    std::this_thread::sleep_for(5ms);
  std::thread stopper([&] { s->server().Shutdown(3s); });
  std::this_thread::sleep_for(100ms);
  handlers.Release();
  for (HttpConn* c : {&a, &b}) {
    HttpResponse r = c->Read(3s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "deferred");
  }
  stopper.join();
  EXPECT_EQ(s->Join(), "");
}

// A streamed answer arrives whole and in order; a client that stops reading one holds only a
// few parts of it and is cut at the write time-out, while others are served meanwhile.
TEST_F(ServerTest, StreamedAnswersAndASlowReader) {
  Running s(options());
  HttpConn reader(s.port());
  reader.Send("GET /stream?40 HTTP/1.1\r\nHost: t\r\n\r\n");
  HttpResponse a = reader.Read(10s);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(a.body.size(), size_t(40) << 16);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(a.body[size_t(i) << 16], 'a' + i % 26) << i;
  reader.Send(kGet);
  EXPECT_EQ(reader.Read(2s).body, "hello");

  handlers.partsMade = 0;
  HttpConn stalled(s.port());
  stalled.Send("GET /stream?1000 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(500ms);
  HttpConn other(s.port());
  other.Send(kGet);
  EXPECT_EQ(other.Read(1s).body, "hello");
  // The socket buffers hold a few parts; nothing more is made for a client that takes nothing.
  int made = handlers.partsMade;
  EXPECT_LT(made, 500);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handlers.partsMade, made);
  EXPECT_TRUE(stalled.WaitClosed(4s));  // write time-out 2 s
}

// A streamed answer whose making fails part-way is cut off without its last chunk, so that no
// client takes it for whole; the server goes on.
TEST_F(ServerTest, StreamFailingPartWayIsCutShort) {
  Running s(options());
  HttpConn c(s.port());
  c.Send("GET /stream-throw HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed(4s));
  std::string got = c.Pending();
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_GE(got.size(), size_t(3) << 16);
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
  HttpConn other(s.port());
  other.Send(kGet);
  EXPECT_EQ(other.Read(2s).body, "hello");
}

// An answer still being made when its write time-out runs out is cut off while a worker is
// making it; the connection closes and the server goes on.
TEST_F(ServerTest, StreamOutlastingTheWriteTimeoutIsCut) {
  Running s(options());
  HttpConn c(s.port());
  c.Send("GET /stream-slow HTTP/1.1\r\nHost: t\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);  // write time-out 2 s
  EXPECT_EQ(c.Pending().find("\r\n0\r\n\r\n"), std::string::npos);
  HttpConn other(s.port());
  other.Send(kGet);
  EXPECT_EQ(other.Read(2s).body, "hello");
}

}  // namespace
}  // namespace morvane::http
