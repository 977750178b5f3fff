#include "platform/net/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "platform/net/address.hpp"

namespace morvane::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// At most this many connections are taken at one wake-up, so that a flood of connections
// leaves the accepting loop's own connections their turn.
constexpr int kAcceptBatch = 64;
constexpr std::chrono::milliseconds kRetry{100};

// Failures that pass: out of descriptors, buffers or memory, or a permission that a firewall
// rule took away for the moment.
bool temporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPERM;
}

std::string message(int err) {
  return error_code(err, asio::error::get_system_category()).message();
}

}  // namespace

Listener::Listener(asio::io_context& ctx, ListenerOptions options)
    : opt_(std::move(options)), acceptor_(ctx), retry_(ctx) {}

std::string Listener::Bind() {
  auto bind = ParseBindAddress(opt_.address);
  if (!bind.error.empty()) return bind.error;
  error_code ec;
  auto addr = asio::ip::make_address(bind.host, ec);
  if (ec) {
    // A host name: take its first address, as listening on one socket can.
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    auto found = resolver.resolve(bind.host, std::to_string(bind.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      return "listen tcp " + opt_.address + ": lookup " + bind.host + ": " +
             (ec ? ec.message() : std::string("no such host"));
    }
    addr = found.begin()->endpoint().address();
  }
  auto failure = [&](std::string_view step) {
    return "listen tcp " + opt_.address + ": " + std::string(step) + ": " + ec.message();
  };
  tcp::endpoint ep(addr, bind.port);
  acceptor_.open(ep.protocol(), ec);
  if (ec) return failure("socket");
  // Every address: one IPv6 socket that takes IPv4 connections too.
  if (addr.is_v6() && addr.is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return failure("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen");
  acceptor_.non_blocking(true, ec);
  if (ec) return failure("listen");
  protocol_ = ep.protocol();
  auto local = acceptor_.local_endpoint(ec);
  port_ = local.port();
  address_ = FormatRemote(local.address().to_string(), local.address().is_v6(), local.port());
  return "";
}

void Listener::Start(Take take, Failed failed) {
  take_ = std::move(take);
  failed_ = std::move(failed);
  wait();
}

void Listener::Close() {
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

// Waits until connections are pending without holding a thread, then takes them itself.
void Listener::wait() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) { onReady(ec); });
}

void Listener::onReady(const error_code& ec) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) return fail("accept tcp: " + ec.message());
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      hand(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    // A connection that was reset before it was taken, or a signal: on with the next.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (!temporary(err)) return fail("accept tcp: " + message(err));
    // Out of descriptors or memory: try again shortly instead of spinning or giving up.
    if (opt_.paused) opt_.paused(message(err));
    retry_.expires_after(kRetry);
    retry_.async_wait([this](const error_code& tec) {
      if (!tec && acceptor_.is_open()) wait();
    });
    return;
  }
  wait();
}

void Listener::hand(int fd) {
  if (opt_.maxConnections && open_->load(std::memory_order_relaxed) >= opt_.maxConnections) {
    if (opt_.refused) opt_.refused(fd);
    ::close(fd);
    return;
  }
  open_->fetch_add(1, std::memory_order_relaxed);
  take_(fd, Ticket(open_));
}

void Listener::fail(const std::string& error) {
  Close();
  if (failed_) failed_(error);
}

std::optional<tcp::socket> Listener::Adopt(asio::io_context& ctx, int fd) const {
  error_code ec;
  tcp::socket sock(ctx);
  sock.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  sock.set_option(tcp::no_delay(true), ec);
  return sock;
}

}  // namespace morvane::net
