// The HTTP server: its event loops, where the listener places each connection among them, and
// shutdown under a deadline.
#include "platform/http/server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/cores.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/loop.hpp"
#include "platform/http/work_pool.hpp"
#include "platform/log.hpp"
#include "platform/net/listener.hpp"

namespace morvane::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::Loop;

// Not more: sixteen to a loop cost a sixth less CPU time per small prepared answer (its loops
// sleep less), but 32 clients then share two loops, which cap answers made on the loop (value
// searches) at half of what the clients ask (bench/frame/cpu_wrk.sh).
constexpr unsigned kLoopFill = 8;

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<WorkPool> pool;  // the server's own, when the options give none
  // After the loops: it is destroyed before the context it accepts on.
  std::optional<net::Listener> listener;

  std::mutex mu;  // start-up and shutdown only, never on a request
  std::condition_variable cv;
  bool shutdownCalled = false;
  bool running = false;
  bool finished = false;
  std::atomic<int> port{0};
  std::string address;  // under mu
  std::string failure;

  Loop& pickLoop();
  void handOver(int fd);
  void fail(std::string text);
};

// Connections fill the loops in order, kLoopFill to a loop, and only when every loop has that
// many do they go to the least loaded. A loop with several active connections finds more
// than one of them ready when it wakes, and stays awake while it has work; the same clients
// spread thinly over every loop would make each request wake a sleeping thread, which costs
// the client and the server more than the request itself when answers are prepared.
// A loop streaming a large answer counts as full: its writes would hold up quick requests.
Loop& Server::Impl::pickLoop() {
  auto load = [](const Loop& l) { return l.Load() + l.Streams() * kLoopFill; };
  Loop* least = loops[0].get();
  unsigned leastLoad = load(*least);
  for (auto& l : loops) {
    unsigned n = load(*l);
    if (n < kLoopFill) return *l;
    if (n < leastLoad) {
      least = l.get();
      leastLoad = n;
    }
  }
  return *least;
}

// The listener's placement: each connection goes to the loop that pickLoop names at the moment
// it is taken.
void Server::Impl::handOver(int fd) {
  Loop& target = pickLoop();
  auto sock = listener->Adopt(target.Context(), fd);
  if (!sock) return;
  target.Reserve();
  asio::post(target.Context(), [this, sock = std::move(*sock)]() mutable {
    Loop& loop = *Loop::Current();
    loop.Unreserve();
    if (loop.Stopping()) return;
    std::make_shared<detail::Connection<tcp::socket>>(loop, opt, std::move(sock))->Start();
  });
}

void Server::Impl::fail(std::string text) {
  {
    std::lock_guard lk(mu);
    if (failure.empty()) failure = std::move(text);
  }
  for (auto& w : loops) {
    Loop* loop = w.get();
    asio::post(loop->Context(), [loop] { loop->Stop(std::chrono::milliseconds(0)); });
  }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
}

std::string Server::ListenAndServe() {
  Impl& s = *impl_;
  unsigned n = s.opt.threads ? s.opt.threads : UsableCores();
  if (n == 0) n = 1;
  // Time-outs fire within an eighth of the shortest one.
  auto shortest = std::min({s.opt.readTimeout, s.opt.writeTimeout, s.opt.idleTimeout});
  auto tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                                    std::chrono::milliseconds(250));
  WorkPool* pool = s.opt.pool;
  if (!pool) {
    unsigned workers = s.opt.workers ? s.opt.workers : WorkPool::DefaultThreads();
    size_t queue = s.opt.workQueue ? s.opt.workQueue : WorkPool::DefaultQueueLimit(workers);
    s.pool = std::make_unique<WorkPool>(workers, queue);
    pool = s.pool.get();
  }
  for (unsigned i = 0; i < n; ++i) {
    s.loops.push_back(
        std::make_unique<Loop>(tick, n >= 3 ? s.opt.spin : std::chrono::microseconds(0)));
    s.loops.back()->SetPool(pool);
  }
  auto finish = [&s](std::string result) {
    std::lock_guard lk(s.mu);
    s.finished = true;
    s.cv.notify_all();
    return result;
  };
  net::ListenerOptions lo;
  lo.address = s.opt.address;
  s.listener.emplace(s.loops[0]->Context(), std::move(lo));
  std::string err = s.listener->Bind();
  if (!err.empty()) return finish(err);
  {
    std::lock_guard lk(s.mu);
    if (s.shutdownCalled) {
      s.finished = true;
      s.cv.notify_all();
      return "";
    }
    s.running = true;
    s.port = s.listener->Port();
    s.address = s.listener->Address();
  }
  s.cv.notify_all();
  // Without a cap of its own, the server keeps no ticket: its connections count themselves
  // for the metrics.
  s.listener->Start([&s](int fd, net::Ticket) { s.handOver(fd); },
                    [&s](const std::string& error) { s.fail(error); });

  std::vector<std::thread> threads;
  auto run = [](Loop* loop) { loop->Run(); };
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(run, s.loops[i].get());
  run(s.loops[0].get());
  for (auto& t : threads) t.join();
  // Every deferred answer has come back by now: its job kept its loop running until then.
  if (s.pool) s.pool->Stop();
  std::string failure;
  {
    std::lock_guard lk(s.mu);
    failure = s.failure;
  }
  return finish(failure);
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    bool first = !s.shutdownCalled;
    s.shutdownCalled = true;
    if (!s.running || !first) return;
  }
  asio::post(s.loops[0]->Context(), [&s] { s.listener->Close(); });
  for (auto& w : s.loops) {
    Loop* loop = w.get();
    asio::post(loop->Context(), [loop, deadline] { loop->Stop(deadline); });
  }
  // From inside a handler the loops cannot finish while we wait, so do not wait there.
  if (Loop::Current()) return;
  std::unique_lock lk(s.mu);
  s.cv.wait_for(lk, deadline + std::chrono::seconds(1), [&s] { return s.finished; });
}

int Server::Port() const {
  return impl_->port.load();
}

std::string Server::Address() const {
  std::lock_guard lk(impl_->mu);
  return impl_->address;
}

int Server::WaitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [this] { return impl_->running || impl_->finished; });
  return impl_->port.load();
}

}  // namespace morvane::http
