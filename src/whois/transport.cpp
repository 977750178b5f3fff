// The network side of the whois service: Boost.Asio stays in this file.
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <optional>

#include "platform/log.hpp"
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
  // After the options: connections still queued in a loop read them when they go.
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
                                     std::move(ticket))
            ->Start();
      },
      acceptFailed);
  if (!err.empty()) s.net.reset();
  return err;
}

// Connections still open are dropped with their loops.
void Server::Stop() {
  impl_->net.reset();
}

int Server::Port() const {
  return impl_->net ? impl_->net->Listening().Port() : 0;
}

}  // namespace morvane::whois
