// The network side of the whois service: Boost.Asio stays in this file.
#include "platform/http/transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "whois/server.hpp"

namespace morvane::whois {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Answers are sent once this much has been gathered, so pipelined queries cannot pile up
// more than one batch beside the answer in progress.
constexpr size_t kBatch = 256 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Limits& limits, const EngineSource& engine,
             std::atomic<unsigned>& active)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        session_(limits, engine),
        limits_(limits),
        active_(active) {}
  ~Connection() { active_.fetch_sub(1); }

  void Start() { pump(); }

 private:
  // Answers what has been received; then writes, closes, or reads more.
  void pump() {
    while (out_.size() < kBatch && session_.Next(out_)) {
    }
    if (!out_.empty()) return doWrite();
    if (session_.Closing()) return doClose();
    doRead();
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
  std::atomic<unsigned>& active_;
  std::array<char, 16384> buf_{};
  std::string out_;
  unsigned armed_ = 0;
};

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  // Before the context: connections still queued in it count themselves out when it goes.
  std::atomic<unsigned> active{0};
  asio::io_context ctx;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::atomic<int> port{0};

  std::string bind();
  void accept();
};

std::string Server::Impl::bind() {
  auto b = http::ParseBindAddress(opt.address);
  if (!b.error.empty()) return b.error;
  error_code ec;
  auto addr = asio::ip::make_address(b.host, ec);
  if (ec) {
    tcp::resolver resolver(ctx);
    auto found = resolver.resolve(b.host, std::to_string(b.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty())
      return "listen tcp " + opt.address + ": lookup " + b.host + ": " +
             (ec ? ec.message() : std::string("no such host"));
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, b.port);
  acceptor.emplace(ctx);
  auto fail = [&](std::string_view op) {
    return "listen tcp " + opt.address + ": " + std::string(op) + ": " + ec.message();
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

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(ctx), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      if (active.fetch_add(1) >= opt.limits.maxConnections) {
        active.fetch_sub(1);
        std::string_view note = Session::TooManyConnections();
        error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(note.data(), note.size()), ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        log::Warn("whois connection refused: too many connections",
                  {{"limit", opt.limits.maxConnections}});
      } else {
        if (log::Enabled(log::Level::Debug)) {
          error_code ignored;
          auto ep = socket.remote_endpoint(ignored);
          log::Debug("whois connection",
                     {{"Remote", ep.address().to_string() + ":" + std::to_string(ep.port())}});
        }
        std::make_shared<Connection>(std::move(socket), opt.limits, opt.engine, active)->Start();
      }
    } else {
      log::Warn("whois accept failed", {{"error", ec.message()}});
    }
    accept();
  });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

Server::~Server() {
  Stop();
}

std::string Server::Start() {
  Impl& s = *impl_;
  std::string err = s.bind();
  if (!err.empty()) return err;
  s.guard.emplace(s.ctx.get_executor());
  s.accept();
  unsigned n = s.opt.threads ? s.opt.threads
                             : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) {
    s.threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ctx.run();
          return;
        } catch (const std::exception& e) {
          log::Error("whois connection failed", {{"error", e.what()}});
        }
      }
    });
  }
  return "";
}

void Server::Stop() {
  Impl& s = *impl_;
  if (s.threads.empty()) return;
  asio::post(s.ctx, [&s] {
    error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
  });
  s.guard.reset();
  s.ctx.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

int Server::Port() const {
  return impl_->port;
}

}  // namespace morvane::whois
