// The network side of the whois service: Boost.Asio stays in this file.
#include "whois/transport.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/http/work_pool.hpp"
#include "platform/log.hpp"
#include "platform/net/loops.hpp"

namespace morvane::whois {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Answers are sent once this much has been gathered, so pipelined queries cannot pile up
// more than one batch; a long answer goes out a batch at a time, made as the client takes the
// one before.
constexpr size_t kBatch = 256 * 1024;
// How much of a long answer the connection's own loop makes or measures before it hands the
// rest to a worker.
constexpr size_t kQuick = 64 * 1024;
// How long a new long query waits before it asks a full pool again.
constexpr std::chrono::milliseconds kPoolRetry{10};

// The worker pool that makes long answers, and the count of jobs handed to it that have not yet
// ended, so that Stop can wait for them.
struct Workers {
  http::WorkPool* pool = nullptr;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable idle;
  unsigned jobs = 0;

  // Held by a job from its submission to its end, run or dropped.
  class Ticket {
   public:
    explicit Ticket(Workers& w) : w_(&w) {
      std::lock_guard lk(w.mu);
      ++w.jobs;
    }
    Ticket(Ticket&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (!w_) return;
      std::lock_guard lk(w_->mu);
      if (--w_->jobs == 0) w_->idle.notify_all();
    }

   private:
    Workers* w_;
  };

  void WaitIdle() {
    std::unique_lock lk(mu);
    idle.wait(lk, [this] { return jobs == 0; });
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Limits& limits, const EngineSource& engine,
             net::Ticket ticket, Workers& workers)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        session_(limits, engine),
        limits_(limits),
        ticket_(std::move(ticket)),
        workers_(workers) {}

  void Start() { pump(); }

 private:
  // Answers what has been received; then writes, closes, or reads more. Steps that may take
  // long go to a worker, after what has been gathered is sent.
  void pump() {
    for (;;) {
      if (out_.size() >= kBatch) return doWrite();
      if (session_.Heavy()) {
        if (!out_.empty()) return doWrite();
        return toWorker();
      }
      if (!session_.Step(out_, kQuick, kQuick)) break;
    }
    if (!out_.empty()) return doWrite();
    if (session_.Closing()) return doClose();
    doRead();
  }

  // Hands the next step to a worker; it comes back to this connection's loop when done. A new
  // query waits while the pool is full; the rest of an answer already begun is always taken.
  void toWorker() {
    // The ticket is destroyed after the connection, so that Stop cannot return while a
    // dropped job still holds a connection.
    struct Held {
      Workers::Ticket ticket;
      std::shared_ptr<Connection> self;
    };
    auto job = [held =
                    std::make_shared<Held>(Held{Workers::Ticket(workers_), shared_from_this()})] {
      std::shared_ptr<Connection> self = std::move(held->self);
      if (!self->workers_.stopping) self->work();
      auto ex = self->socket_.get_executor();
      asio::post(ex, [self = std::move(self)] { self->afterWork(); });
    };
    bool taken = session_.Streaming() ? workers_.pool->Submit(std::move(job))
                                      : workers_.pool->TrySubmit(std::move(job));
    if (taken) return;
    if (workers_.stopping) return doClose();
    timer_.expires_after(kPoolRetry);
    timer_.async_wait([self = shared_from_this(), armed = ++armed_](error_code ec) {
      if (ec || armed != self->armed_) return;
      self->toWorker();
    });
  }

  // On a worker.
  void work() {
    try {
      session_.Step(out_, kBatch, SIZE_MAX);
    } catch (const std::exception& e) {
      log::Error("whois connection failed", {{"error", e.what()}});
      failed_ = true;
    } catch (...) {
      log::Error("whois connection failed");
      failed_ = true;
    }
  }

  void afterWork() {
    if (failed_) return doClose();
    pump();
  }

  void doRead() {
    arm(session_.Idle(), "%ERROR:301: connection idle for too long\n\n");
    socket_.async_read_some(
        asio::buffer(buf_),
        [self = shared_from_this()](error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, size_t n) {
    disarm();
    if (ec == asio::error::eof) {
      session_.EndOfInput();
      return pump();
    }
    if (ec) return doClose();
    session_.Received(std::string_view(buf_.data(), n));
    pump();
  }

  void doWrite() {
    // A client that stops reading is let go once the write time-out has passed.
    arm(limits_.write, {});
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    disarm();
    out_.clear();
    if (ec) return doClose();
    pump();
  }

  // Closes the socket after `after` unless cancelled first, with `note` as a last word.
  void arm(std::chrono::milliseconds after, std::string_view note) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), note, armed = ++armed_](error_code ec) {
      // A time-out that fell due just as its operation completed is stale.
      if (ec || armed != self->armed_) return;
      if (!note.empty()) {
        error_code ignored;
        self->socket_.non_blocking(true, ignored);
        self->socket_.write_some(asio::buffer(note.data(), note.size()), ignored);
      }
      self->doClose();
    });
  }

  void disarm() {
    ++armed_;
    timer_.cancel();
  }

  void doClose() {
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Session session_;
  const Limits& limits_;
  net::Ticket ticket_;
  Workers& workers_;
  std::array<char, 16384> buf_{};
  std::string out_;
  unsigned armed_ = 0;
  bool failed_ = false;  // a worker's step failed: the answer is cut off
};

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  // The pool given in the options, or one of the server's own.
  std::unique_ptr<http::WorkPool> ownPool;
  Workers workers;
  // After the options and the workers: connections still queued in a loop read them when
  // they go.
  std::optional<net::LoopServer> net;
};

namespace {

// Over the cap: the client is told so, as far as its socket takes it at once.
void refuse(int fd, unsigned limit) {
  std::string_view note = Session::TooManyConnections();
  [[maybe_unused]] ssize_t sent = ::send(fd, note.data(), note.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  log::Warn("whois connection refused: too many connections", {{"limit", limit}});
}

void acceptFailed(const std::string& error) {
  log::Warn("whois accept failed", {{"error", error}});
}

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

Server::~Server() {
  Stop();
}

std::string Server::Start() {
  Impl& s = *impl_;
  unsigned limit = s.opt.limits.maxConnections;
  net::ListenerOptions lo;
  lo.address = s.opt.address;
  lo.maxConnections = limit;
  lo.refused = [limit](int fd) { refuse(fd, limit); };
  lo.paused = acceptFailed;
  s.workers.pool = s.opt.pool;
  if (!s.workers.pool) {
    unsigned n = http::WorkPool::DefaultThreads();
    s.ownPool = std::make_unique<http::WorkPool>(n, http::WorkPool::DefaultQueueLimit(n));
    s.workers.pool = s.ownPool.get();
  }
  s.net.emplace(s.opt.threads, 4, "whois connection failed", std::move(lo));
  std::string err = s.net->Start(
      [&s](size_t, tcp::socket socket, net::Ticket ticket) {
        if (log::Enabled(log::Level::Debug)) {
          error_code ignored;
          auto ep = socket.remote_endpoint(ignored);
          log::Debug("whois connection",
                     {{"Remote", ep.address().to_string() + ":" + std::to_string(ep.port())}});
        }
        std::make_shared<Connection>(std::move(socket), s.opt.limits, s.opt.engine,
                                     std::move(ticket), s.workers)
            ->Start();
      },
      acceptFailed);
  if (!err.empty()) s.net.reset();
  return err;
}

// Connections still open are dropped with their loops, once no job given to the pool holds
// one: their sockets belong to the loops.
void Server::Stop() {
  Impl& s = *impl_;
  if (!s.net) return;
  s.workers.stopping = true;
  s.net->Loops().Stop();
  // Jobs still queued end at once.
  if (s.ownPool) s.ownPool->Stop();
  s.workers.WaitIdle();
  s.net.reset();
}

int Server::Port() const {
  return impl_->net ? impl_->net->Listening().Port() : 0;
}

}  // namespace morvane::whois
