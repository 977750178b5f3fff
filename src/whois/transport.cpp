// The network side of the whois service: Boost.Asio stays in this file.
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <optional>

#include "platform/log.hpp"
#include "platform/net/address.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/loops.hpp"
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
             net::Ticket ticket)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        session_(limits, engine),
        limits_(limits),
        ticket_(std::move(ticket)) {}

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
  net::Ticket ticket_;
  std::array<char, 16384> buf_{};
  std::string out_;
  unsigned armed_ = 0;
};

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  // In this order: the listener goes before the loop it accepts on, and the connections still
  // queued in the loops before the options they read.
  std::optional<net::EventLoops> loops;
  std::optional<net::Listener> listener;

  void take(int fd, net::Ticket ticket);
};

namespace {

// Over the cap: the client is told so, as far as its socket takes it at once.
void refuse(int fd, unsigned limit) {
  std::string_view note = Session::TooManyConnections();
  [[maybe_unused]] ssize_t sent = ::send(fd, note.data(), note.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  log::Warn("whois connection refused: too many connections", {{"limit", limit}});
}

}  // namespace

void Server::Impl::take(int fd, net::Ticket ticket) {
  size_t i = loops->Next();
  auto socket = listener->Adopt((*loops)[i], fd);
  if (!socket) return;
  if (log::Enabled(log::Level::Debug)) {
    error_code ignored;
    auto ep = socket->remote_endpoint(ignored);
    log::Debug("whois connection",
               {{"Remote", ep.address().to_string() + ":" + std::to_string(ep.port())}});
  }
  asio::post((*loops)[i], [this, s = std::move(*socket), t = std::move(ticket)]() mutable {
    std::make_shared<Connection>(std::move(s), opt.limits, opt.engine, std::move(t))->Start();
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
  s.loops.emplace(s.opt.threads, 4, "whois connection failed");
  unsigned limit = s.opt.limits.maxConnections;
  net::ListenerOptions lo;
  lo.address = s.opt.address;
  lo.maxConnections = limit;
  lo.refused = [limit](int fd) { refuse(fd, limit); };
  lo.paused = [](const std::string& error) {
    log::Warn("whois accept failed", {{"error", error}});
  };
  s.listener.emplace((*s.loops)[0], std::move(lo));
  std::string err = s.listener->Bind();
  if (!err.empty()) {
    s.listener.reset();
    s.loops.reset();
    return err;
  }
  s.listener->Start([&s](int fd, net::Ticket t) { s.take(fd, std::move(t)); },
                    [](const std::string& error) {
                      log::Warn("whois accept failed", {{"error", error}});
                    });
  s.loops->Start();
  return "";
}

// Connections still open are dropped with their loops.
void Server::Stop() {
  Impl& s = *impl_;
  if (!s.loops) return;
  s.loops->Stop();
  s.listener.reset();
  s.loops.reset();
}

int Server::Port() const {
  return impl_->listener ? impl_->listener->Port() : 0;
}

}  // namespace morvane::whois
