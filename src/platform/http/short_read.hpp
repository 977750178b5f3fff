// A connection's wait for its next request over TCP: one read through the loop's poller that
// knows a short read has emptied the socket. The loop's poller (Asio's, edge-triggered) tries a
// read at once whenever the socket may hold bytes that it has not reported, and after any
// report it assumes so; Asio's own reads take only end of file for an empty socket. A request
// fits in one read, so after every answer the next read was tried at once and found nothing
// (the client sends again only when it has the answer): one failed system call per request.
// This read says that a read that got less than it asked for left the socket empty, so the
// next one waits for the poller's report of new bytes instead. Bytes that come after the read
// are reported to the poller as they arrive; a report that finds no read pending makes the next
// read try at once, as before. The operation is made of the poller's own parts as Boost 1.81
// has them; with another Boost the connection keeps Asio's read. Seen by connection.hpp alone.
#pragma once

#include <sys/socket.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>

namespace morvane::http::detail {

// What a connection over another stream (tests, fuzz targets), or built with another Boost,
// holds in its place.
struct NoShortRead {
  explicit NoShortRead(boost::asio::io_context&) {}
};

#if BOOST_VERSION / 100 == 1081
inline constexpr bool kShortReadBuilt = true;

// Reaches the socket's descriptor and its state in the poller.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& Impl(boost::asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

// One read in flight at a time, by an Owner that calls Start again only from its OnRead.
template <class Owner>
class ShortRead : boost::asio::detail::reactor_op {
  using reactor_op = boost::asio::detail::reactor_op;
  using error_code = boost::system::error_code;

 public:
  explicit ShortRead(boost::asio::io_context& ctx)
      : reactor_op(error_code(), &ShortRead::perform, &ShortRead::complete),
        reactor_(boost::asio::use_service<boost::asio::detail::reactor>(ctx)) {}
  ShortRead(const ShortRead&) = delete;
  ShortRead& operator=(const ShortRead&) = delete;

  // Reads up to `size` bytes into `data`; owner->OnRead(ec, n) follows on the loop. The owner
  // is kept alive until then.
  void Start(boost::asio::ip::tcp::socket& s, void* data, size_t size,
             std::shared_ptr<Owner> owner) {
    auto& impl = SocketAccess::Impl(s);
    fd_ = impl.socket_;
    data_ = data;
    size_ = size;
    owner_ = std::move(owner);
    ec_ = error_code();
    bytes_transferred_ = 0;
    reactor_.start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this,
                      false, true);
  }

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<ShortRead*>(base);
    for (;;) {
      ssize_t n = ::recv(o->fd_, o->data_, o->size_, 0);
      if (n > 0) {
        o->bytes_transferred_ = static_cast<size_t>(n);
        return o->bytes_transferred_ < o->size_ ? done_and_exhausted : done;
      }
      if (n == 0) {
        o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
  }

  // Run by the loop (owner set), or on its way out with the operation never run (owner null):
  // either way the owner is let go, which may end it and this operation with it.
  static void complete(void* owner, boost::asio::detail::operation* base, const error_code&,
                       size_t) {
    auto* o = static_cast<ShortRead*>(base);
    std::shared_ptr<Owner> self = std::move(o->owner_);
    if (owner && self) self->OnRead(o->ec_, o->bytes_transferred_);
  }

  boost::asio::detail::reactor& reactor_;
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<Owner> owner_;
};

#else
inline constexpr bool kShortReadBuilt = false;
template <class Owner>
using ShortRead = NoShortRead;
#endif

}  // namespace morvane::http::detail
