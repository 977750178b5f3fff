#include "rtr/transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/http/transport.hpp"
#include "platform/log.hpp"
#include "rtr/session.hpp"

namespace morvane::rtr {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Connection;

// One event-loop thread and the connections it serves; the set is touched on that thread only.
struct Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unordered_set<Connection*> conns;
  std::thread thread;
};

struct Shared {
  ServerOptions opt;
  std::atomic<size_t> clients{0};
};

std::string remoteText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return http::FormatRemote(ep.address().to_string(), ep.address().is_v6(), ep.port());
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Loop& loop, Shared& shared)
      : socket_(std::move(socket)), timer_(loop.ioc), loop_(loop), shared_(shared) {}

  ~Connection() {
    loop_.conns.erase(this);
    --shared_.clients;
    log::Debug("RTR client disconnected", {{"remote", remote_}});
  }

  void start() {
    loop_.conns.insert(this);
    remote_ = remoteText(socket_);
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    // Routers stay connected for hours between queries; a vanished one is noticed.
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    log::Debug("RTR client connected", {{"remote", remote_}});
    waitRead();
  }

  void notify(const std::shared_ptr<const State>& state) {
    if (closed_ || queue_.size() > shared_.opt.maxQueued) return;
    if (auto c = session_.Notify(state)) {
      queue_.push_back(std::move(*c));
      send();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    // The queue stays until the connection goes: a write in flight may still point into it.
    socket_.close(ec);
    timer_.cancel();
  }

 private:
  // Waits for bytes without holding a buffer: an idle session owns none.
  void waitRead() {
    if (reading_ || closed_) return;
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onReadable(error_code ec) {
    reading_ = false;
    if (ec || closed_) return close();
    static thread_local std::array<char, 64 * 1024> buf;
    size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) return waitRead();
    if (ec) return close();  // end of stream included
    pending_.append(buf.data(), n);
    process();
  }

  // Answers the complete PDUs received so far, as long as the queue has room.
  void process() {
    std::shared_ptr<const State> state = shared_.opt.state->load();
    size_t at = 0;
    while (queue_.size() < shared_.opt.maxQueued) {
      size_t n = session_.Step(std::string_view(pending_).substr(at), state, queue_);
      if (n == 0) break;
      at += n;
    }
    pending_.erase(0, at);
    if (pending_.empty()) std::string().swap(pending_);
    if (session_.Closing()) {
      log::Info("RTR session ended", {{"remote", remote_}, {"error", session_.Problem()}});
      closeAfterWrite_ = true;
    }
    send();
    if (!session_.Closing() && queue_.size() < shared_.opt.maxQueued) waitRead();
  }

  void send() {
    if (writing_ || closed_) return;
    if (queue_.empty()) {
      if (closeAfterWrite_) {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        close();
      }
      return;
    }
    std::array<asio::const_buffer, 16> bufs{};
    size_t count = 0;
    for (size_t i = 0; i < queue_.size() && count < bufs.size(); ++i) {
      std::string_view b = queue_[i].bytes;
      if (i == 0) b.remove_prefix(sent_);
      bufs[count++] = asio::buffer(b.data(), b.size());
    }
    writing_ = true;
    const uint64_t seq = ++writeSeq_;
    timer_.expires_after(shared_.opt.writeTimeout);
    timer_.async_wait([self = shared_from_this(), seq](error_code ec) {
      if (ec || self->closed_ || !self->writing_ || self->writeSeq_ != seq) return;
      log::Info("RTR client does not read, closing", {{"remote", self->remote_}});
      self->close();
    });
    // Unused entries stay empty, which a buffer sequence allows.
    socket_.async_write_some(
        bufs, [self = shared_from_this()](error_code ec, size_t n) { self->onWrite(ec, n); });
  }

  void onWrite(error_code ec, size_t n) {
    writing_ = false;
    timer_.cancel();
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec || closed_) return close();
    size_t done = 0;
    while (done < queue_.size()) {
      size_t left = queue_[done].bytes.size() - sent_;
      if (n < left) {
        sent_ += n;
        break;
      }
      n -= left;
      sent_ = 0;
      ++done;
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(done));
    if (queue_.empty()) std::vector<Chunk>().swap(queue_);
    // Room again: take the queries that waited in the input.
    if (!reading_ && !session_.Closing() && queue_.size() < shared_.opt.maxQueued) return process();
    send();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Loop& loop_;
  Shared& shared_;
  Session session_;
  std::string remote_;
  std::string pending_;       // received bytes not yet taken
  std::vector<Chunk> queue_;  // answers not yet sent; the first one partly after sent_ bytes
  size_t sent_ = 0;
  uint64_t writeSeq_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool closeAfterWrite_ = false;
};

}  // namespace

struct Server::Impl {
  Shared shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  size_t next = 0;
  int port = 0;
  bool started = false;

  std::string bind();
  void accept();
};

std::string Server::Impl::bind() {
  auto b = http::ParseBindAddress(shared.opt.address);
  if (!b.error.empty()) return b.error;
  error_code ec;
  auto addr = asio::ip::make_address(b.host, ec);
  if (ec) {
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    auto found = resolver.resolve(b.host, std::to_string(b.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty())
      return "listen tcp " + shared.opt.address + ": lookup " + b.host + ": " +
             (ec ? ec.message() : std::string("no such host"));
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, b.port);
  acceptor.emplace(loops[0]->ioc);
  auto fail = [&](const char* op) {
    return "listen tcp " + shared.opt.address + ": " + op + ": " + ec.message();
  };
  acceptor->open(ep.protocol(), ec);
  if (ec) return fail("socket");
  if (addr.is_v6() && addr.is_unspecified()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return fail("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port = acceptor->local_endpoint(ec).port();
  return "";
}

// Accepts on the first loop and hands each connection to the loops in turn.
void Server::Impl::accept() {
  Loop& target = *loops[next++ % loops.size()];
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      log::Error("RTR listener cannot accept", {{"error", ec.message()}});
      retry->expires_after(std::chrono::milliseconds(100));
      retry->async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    ++shared.clients;
    asio::post(target.ioc, [s = std::make_shared<tcp::socket>(std::move(socket)), &target, this] {
      std::make_shared<Connection>(std::move(*s), target, shared)->start();
    });
    accept();
  });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->shared.opt = std::move(options);
}

Server::~Server() {
  Stop();
}

std::string Server::Start() {
  Impl& s = *impl_;
  unsigned n = s.shared.opt.threads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    s.loops.push_back(std::make_unique<Loop>());
    s.loops.back()->guard.emplace(s.loops.back()->ioc.get_executor());
  }
  std::string err = s.bind();
  if (!err.empty()) {
    s.loops.clear();
    return err;
  }
  s.retry.emplace(s.loops[0]->ioc);
  s.accept();
  for (auto& l : s.loops) {
    Loop* lp = l.get();
    lp->thread = std::thread([lp] {
      // A handler that throws would end the loop; log it and keep serving the others.
      for (;;) {
        try {
          lp->ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Error("RTR event loop caught an exception", {{"error", e.what()}});
        }
      }
    });
  }
  s.started = true;
  return "";
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  s.started = false;
  asio::post(s.loops[0]->ioc, [&s] {
    error_code ec;
    s.acceptor->close(ec);
    s.retry->cancel();
  });
  for (auto& l : s.loops) {
    Loop* lp = l.get();
    asio::post(lp->ioc, [lp] {
      for (Connection* c : std::vector<Connection*>(lp->conns.begin(), lp->conns.end())) c->close();
      lp->guard.reset();
    });
  }
  for (auto& l : s.loops) l->thread.join();
  s.acceptor.reset();
  s.retry.reset();
  s.loops.clear();
}

void Server::NotifyAll() {
  Impl& s = *impl_;
  if (!s.started) return;
  for (auto& l : s.loops) {
    Loop* lp = l.get();
    const Published<State>* state = s.shared.opt.state;
    asio::post(lp->ioc, [lp, state] {
      std::shared_ptr<const State> st = state->load();
      for (Connection* c : lp->conns) c->notify(st);
    });
  }
}

int Server::Port() const {
  return impl_->port;
}

size_t Server::Clients() const {
  return impl_->shared.clients.load();
}

}  // namespace morvane::rtr
