// The one TCP listener of every protocol the server speaks (HTTP, RTR, whois): binds an address
// in the forms of --BindAddress, takes the pending connections whenever the socket is readable,
// waits and tries again when descriptors or memory run out, and caps how many connections are
// open at once. What becomes of a connection is its protocol's business: it is handed the
// descriptor and a ticket that counts the connection until the ticket goes.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane::net {

// Counts one connection against its listener's cap for as long as it lives; a protocol keeps
// it in the connection's object. Safe to outlive the listener.
class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) {}
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(Ticket&& other) noexcept {
    release();
    open_ = std::move(other.open_);
    return *this;
  }
  ~Ticket() { release(); }

 private:
  void release() {
    if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    open_.reset();
  }
  std::shared_ptr<std::atomic<size_t>> open_;
};

struct ListenerOptions {
  // "[::]:8042" (every IPv6 and IPv4 address), "127.0.0.1:9000", ":8080" (every address),
  // "" (every address, port 80); port 0: one the system chooses.
  std::string address;
  size_t maxConnections = 0;  // open at once; 0: no cap
  // A connection over the cap, just before the listener closes it: the protocol's last word
  // (the descriptor is non-blocking).
  std::function<void(int fd)> refused;
  // Accepting failed for want of descriptors or memory; the listener tries again in 100 ms.
  std::function<void(const std::string& error)> paused;
};

class Listener {
 public:
  using Take = std::function<void(int fd, Ticket ticket)>;
  using Failed = std::function<void(const std::string& error)>;

  // Accepts on `ctx`'s thread, which must outlive the listener.
  Listener(boost::asio::io_context& ctx, ListenerOptions options);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; the failure as "listen tcp ADDRESS: step: error", empty on success.
  std::string Bind();
  // Hands every accepted connection (a non-blocking, close-on-exec descriptor) to `take` until
  // Close; `failed` when the socket fails for good, after which it accepts no more.
  void Start(Take take, Failed failed);
  // Stops accepting and closes the socket. On the context's thread, or before it runs.
  void Close();

  // Once bound: the port (the one chosen for port 0) and the address, "127.0.0.1:34567".
  unsigned short Port() const { return port_; }
  std::string Address() const { return address_; }
  // Connections whose tickets are alive.
  size_t Open() const { return open_->load(std::memory_order_relaxed); }

  // A socket on `ctx` for an accepted descriptor, without delay on small writes; none, and the
  // descriptor closed, when it cannot be taken.
  std::optional<boost::asio::ip::tcp::socket> Adopt(boost::asio::io_context& ctx, int fd) const;

 private:
  void wait();
  void onReady(const boost::system::error_code& ec);
  void hand(int fd);
  void fail(const std::string& error);

  ListenerOptions opt_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v6();
  std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
  Take take_;
  Failed failed_;
  unsigned short port_ = 0;
  std::string address_;
};

}  // namespace morvane::net
