// The listener: binds the address, accepts connections and spreads them over the event
// loops, and shuts everything down under a deadline.
#include "platform/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/cores.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/loop.hpp"
#include "platform/http/transport.hpp"
#include "platform/http/work_pool.hpp"
#include "platform/log.hpp"

namespace morvane::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Loop;

constexpr unsigned kLoopFill = 8;
constexpr int kAcceptBatch = 64;

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<WorkPool> pool;
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v6();
  asio::steady_timer* retryTimer = nullptr;

  std::mutex mu;  // start-up and shutdown only, never on a request
  std::condition_variable cv;
  bool shutdownCalled = false;
  bool running = false;
  bool finished = false;
  std::atomic<int> port{0};
  std::string address;  // under mu
  std::string failure;

  std::string bindAcceptor();
  Loop& pickLoop();
  void accept();
  void onReady(const beast::error_code& ec);
  void handOver(int fd);
  void fail(std::string text);
};

namespace {

bool temporaryAcceptError(const beast::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
         v == EPROTO || v == EPERM || v == EINTR || v == EAGAIN;
}

std::string listenError(const std::string& address, std::string_view op,
                        const beast::error_code& ec) {
  return "listen tcp " + address + ": " + std::string(op) + ": " + ec.message();
}

}  // namespace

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

// Waits until connections are pending, then takes every one of them, each to the loop that
// pickLoop names at that moment.
void Server::Impl::accept() {
  acceptor->async_wait(tcp::acceptor::wait_read,
                       [this](const beast::error_code& ec) { onReady(ec); });
}

void Server::Impl::onReady(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) return fail("accept tcp: " + ec.message());
  // At most a batch at a time, so that a flood of connections leaves the first loop's own
  // connections their turn.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      handOver(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    // A connection that was reset before it was taken, or a signal: on with the next.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    beast::error_code aec(err, asio::error::get_system_category());
    if (!temporaryAcceptError(aec)) return fail("accept tcp: " + aec.message());
    // Out of descriptors or memory: try again shortly instead of spinning or giving up.
    auto timer =
        std::make_shared<asio::steady_timer>(loops[0]->Context(), std::chrono::milliseconds(100));
    retryTimer = timer.get();
    timer->async_wait([this, timer](beast::error_code tec) {
      retryTimer = nullptr;
      if (!tec && acceptor->is_open()) accept();
    });
    return;
  }
  accept();
}

void Server::Impl::handOver(int fd) {
  Loop& target = pickLoop();
  beast::error_code ec;
  tcp::socket sock(target.Context());
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  target.Reserve();
  asio::post(target.Context(), [this, sock = std::move(sock)]() mutable {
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
  beast::error_code ec;
  acceptor->close(ec);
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

std::string Server::Impl::bindAcceptor() {
  auto bind = ParseBindAddress(opt.address);
  if (!bind.error.empty()) return bind.error;
  beast::error_code ec;
  auto addr = asio::ip::make_address(bind.host, ec);
  if (ec) {
    // A host name: take its first address, as listening on one socket can.
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    auto found = resolver.resolve(bind.host, std::to_string(bind.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      return "listen tcp " + opt.address + ": lookup " + bind.host + ": " +
             (ec ? ec.message() : std::string("no such host"));
    }
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, bind.port);
  acceptor.emplace(loops[0]->Context());
  acceptor->open(ep.protocol(), ec);
  if (ec) return listenError(opt.address, "socket", ec);
  // Every address: one IPv6 socket that takes IPv4 connections too.
  if (addr.is_v6() && addr.is_unspecified()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return listenError(opt.address, "bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(opt.address, "listen", ec);
  acceptor->non_blocking(true, ec);
  if (ec) return listenError(opt.address, "listen", ec);
  protocol = ep.protocol();
  return "";
}

std::string Server::ListenAndServe() {
  Impl& s = *impl_;
  unsigned n = s.opt.threads ? s.opt.threads : UsableCores();
  if (n == 0) n = 1;
  // Time-outs fire within an eighth of the shortest one.
  auto shortest = std::min({s.opt.readTimeout, s.opt.writeTimeout, s.opt.idleTimeout});
  auto tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                                    std::chrono::milliseconds(250));
  unsigned workers = s.opt.workers ? s.opt.workers : WorkPool::DefaultThreads();
  size_t queue = s.opt.workQueue ? s.opt.workQueue : WorkPool::DefaultQueueLimit(workers);
  s.pool = std::make_unique<WorkPool>(workers, queue);
  for (unsigned i = 0; i < n; ++i) {
    s.loops.push_back(
        std::make_unique<Loop>(tick, n >= 3 ? s.opt.spin : std::chrono::microseconds(0)));
    s.loops.back()->SetPool(s.pool.get());
  }
  auto finish = [&s](std::string result) {
    std::lock_guard lk(s.mu);
    s.finished = true;
    s.cv.notify_all();
    return result;
  };
  std::string err = s.bindAcceptor();
  if (!err.empty()) return finish(err);
  {
    std::lock_guard lk(s.mu);
    if (s.shutdownCalled) {
      s.finished = true;
      s.cv.notify_all();
      return "";
    }
    beast::error_code ec;
    s.running = true;
    auto ep = s.acceptor->local_endpoint(ec);
    s.port = ep.port();
    s.address = FormatRemote(ep.address().to_string(), ep.address().is_v6(), ep.port());
  }
  s.cv.notify_all();
  s.accept();

  std::vector<std::thread> threads;
  auto run = [](Loop* loop) { loop->Run(); };
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(run, s.loops[i].get());
  run(s.loops[0].get());
  for (auto& t : threads) t.join();
  // Every deferred answer has come back by now: its job kept its loop running until then.
  s.pool->Stop();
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
  asio::post(s.loops[0]->Context(), [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
    if (s.retryTimer) s.retryTimer->cancel();
  });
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
