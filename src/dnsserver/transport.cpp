/*
 * Carries DNS messages between the network and the Handler, over TCP and UDP on the same port. A
 * TCP connection cycles through reading, cutting off one length-prefixed query, letting the
 * handler answer it and writing the reply, and takes up the next query only when that write is
 * done. UDP datagrams go straight to the handler. Start brings up TCP before UDP, and Stop ends
 * UDP, the listener and then the connections, each on its own loop.
 */
#include "dnsserver/transport.hpp"

#include <array>
#include <boost/asio.hpp>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/log.hpp"
#include "platform/net/loops.hpp"
#include "platform/net/udp.hpp"

namespace morvane::dnsserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// No query of ours is longer; a longer frame ends the connection.
constexpr size_t kMaxQuery = 4096;
constexpr int kSendBuffer = 256 * 1024;

class Connection;
using ConnectionSet = std::unordered_set<Connection*>;

// Kept alive by its pending operations, each of which holds a shared pointer; when the last one
// ends, the object goes. The set holds plain pointers and has no lock, so it must be touched only
// on the loop it belongs to.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ConnectionSet& set, Handler& handler, unsigned loop,
             const TransportOptions& opt, net::Ticket ticket)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        set_(set),
        handler_(handler),
        loop_(loop),
        opt_(opt),
        ticket_(std::move(ticket)) {}

  ~Connection() { set_.erase(this); }

  void start() {
    set_.insert(this);
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    // When the peer is already gone the address stays all zero, and the first read ends the
    // connection.
    if (!ec) std::memcpy(&from_, ep.data(), std::min<size_t>(ep.size(), sizeof from_));
    // What the kernel holds for a client that does not read stays small: a transfer is sent
    // message by message as the client takes them.
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
    read();
  }

  // May be called more than once. Closing makes pending reads and writes finish with an error,
  // which releases their hold on the object.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    timer_.cancel();
  }

 private:
  // Ends the connection unless the step armed now is done within `limit`.
  void arm(std::chrono::milliseconds limit, bool writing) {
    // Cancelling cannot call back a timer handler that is already queued, and such a handler sees
    // no error. The number tells it apart: if the read was armed as 4 and the write as 5, the late
    // handler 4 finds 5 and does nothing.
    const uint64_t seq = ++armed_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), seq, writing](error_code ec) {
      if (ec || self->armed_ != seq || self->closed_) return;
      if (writing) {
        log::Info("DNS client does not read, closing", {{"remote", net::AddressText(self->from_)}});
      }
      self->close();
    });
  }

  void read() {
    if (closed_) return;
    // Armed anew for each read, so the idle limit runs from the last bytes received and not from
    // the start of a query.
    arm(opt_.idleTimeout, false);
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec || self->closed_) return self->close();
                              self->pending_.append(self->buf_.data(), n);
                              self->next();
                            });
  }

  // Answers the next whole query received, or reads on.
  void next() {
    // The length prefix takes two bytes, and TCP may deliver even those separately.
    if (pending_.size() < 2) return read();
    const size_t len = dnswire::Get16(pending_.data());
    if (len == 0 || len > kMaxQuery) return close();
    if (pending_.size() < 2 + len) return read();
    reply_ = StreamReply{};
    handler_.Stream(loop_, std::string_view(pending_).substr(2, len), from_, reply_);
    // Only now, because the handler was given a view into this buffer. What remains may be further
    // queries sent without waiting.
    pending_.erase(0, 2 + len);
    if (reply_.transfer) {
      index_ = 0;
      return sendTransferMessage();
    }
    if (reply_.message.empty()) return next();
    send(reply_.message);
  }

  void sendTransferMessage() {
    // A copy, since the prepared transfer is const and shared; the ID, type and signature belong
    // to this client alone.
    msg_ = (*reply_.transfer)[index_];
    dnswire::Put16(msg_.data(), reply_.id);
    // The first message holds the question, for the root: its type follows the root's byte.
    if (index_ == 0) dnswire::Put16(msg_.data() + dnswire::kHeader + 1, reply_.qtype);
    // Signed after the patches, so that the signature covers the bytes that are sent.
    handler_.Sign(reply_, msg_);
    send(msg_);
  }

  // The write refers to `msg` and to `prefix_` until it completes, so `msg` must be a member that
  // stays unchanged meanwhile, as `reply_.message` and `msg_` do.
  void send(const std::string& msg) {
    dnswire::Put16(prefix_.data(), static_cast<uint16_t>(msg.size()));
    arm(opt_.writeTimeout, true);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix_), asio::buffer(msg)};
    asio::async_write(socket_, bufs, [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->onSent();
    });
  }

  void onSent() {
    // The next message is copied only after the last one is written, so a slow client holds one
    // message copy, not a whole transfer.
    if (reply_.transfer && ++index_ < reply_.transfer->size()) return sendTransferMessage();
    // Done: the zone the transfer held may go.
    reply_ = StreamReply{};
    // Swapping gives the memory back, which clear() need not do; an idle connection then holds no
    // message buffer.
    std::string().swap(msg_);
    // Looks at the buffered bytes before reading, as a whole query may already be waiting there.
    next();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  ConnectionSet& set_;
  Handler& handler_;
  unsigned loop_;
  const TransportOptions& opt_;
  net::Ticket ticket_;
  sockaddr_storage from_{};
  std::array<char, 4096> buf_;
  std::array<char, 2> prefix_{};
  std::string pending_;
  StreamReply reply_;
  std::string msg_;
  size_t index_ = 0;
  uint64_t armed_ = 0;
  bool closed_ = false;
};

}  // namespace

struct Transport::Impl {
  TransportOptions opt;
  // Members are destroyed in reverse order, so connections that end with the loops can still erase
  // themselves from these sets.
  std::vector<ConnectionSet> conns;  // one per loop; before the loops, as in RTR
  std::optional<net::LoopServer> tcp;
  net::UDPServer udp;
  bool started = false;
};

Transport::Transport(TransportOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

Transport::~Transport() {
  Stop();
}

// The handler is captured by reference and must outlive the transport's work. Returns an empty
// string on success; on failure the TCP side is taken down again and `started` stays false, so
// Stop has nothing to do.
std::string Transport::Start(Handler& handler) {
  Impl& s = *impl_;
  auto cannotAccept = [](const std::string& error) {
    log::Error("DNS listener cannot accept", {{"error", error}});
  };
  net::ListenerOptions lo;
  lo.address = s.opt.address;
  lo.maxConnections = s.opt.maxConnections;
  lo.paused = cannotAccept;
  s.tcp.emplace(s.opt.threads, s.opt.threads, "DNS event loop caught an exception", std::move(lo));
  // Sized before accepting begins and not resized while connections live, since each one holds a
  // reference to its set.
  s.conns.assign(s.tcp->Loops().Size(), {});
  std::string err = s.tcp->Start(
      [&s, &handler](size_t i, tcp::socket socket, net::Ticket ticket) {
        std::make_shared<Connection>(std::move(socket), s.conns[i], handler,
                                     static_cast<unsigned>(i), s.opt, std::move(ticket))
            ->start();
      },
      cannotAccept);
  // UDP takes the port that TCP was given, so both answer on the same one.
  if (err.empty()) err = s.udp.Bind(s.opt.address, s.tcp->Listening().Port(), s.opt.threads);
  if (!err.empty()) {
    s.tcp.reset();
    return err;
  }
  s.udp.Start([&handler](unsigned thread, std::string_view in, const sockaddr_storage& from,
                         char* out,
                         size_t room) { return handler.Datagram(thread, in, from, out, room); });
  s.started = true;
  return "";
}

// A second call returns at once, so the destructor may follow an explicit Stop. Closing is posted
// to the loops because sockets and sets are used there without locks; the posted work refers to
// `s`, which must outlive it.
void Transport::Stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  s.started = false;
  s.udp.Stop();
  net::EventLoops& loops = s.tcp->Loops();
  asio::post(loops[0], [&s] { s.tcp->Listening().Close(); });
  for (size_t i = 0; i < loops.Size(); ++i) {
    asio::post(loops[i], [&s, i] {
      // Goes over a copy, because a connection erases itself from the set when it is destroyed.
      for (Connection* c : std::vector<Connection*>(s.conns[i].begin(), s.conns[i].end()))
        c->close();
    });
  }
  loops.Finish();
}

// 0 before Start and after a failed one, when there is no TCP server to ask.
int Transport::Port() const {
  return impl_->tcp ? impl_->tcp->Listening().Port() : 0;
}

size_t Transport::Connections() const {
  return impl_->tcp ? impl_->tcp->Listening().Open() : 0;
}

}  // namespace morvane::dnsserver
