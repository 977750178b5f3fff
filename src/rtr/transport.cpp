#include "rtr/transport.hpp"

#include <array>
#include <boost/asio.hpp>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/log.hpp"
#include "platform/net/address.hpp"
#include "platform/net/loops.hpp"
#include "rtr/session.hpp"

namespace morvane::rtr {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Connection;

// The connections of one event loop, touched on that loop's thread only.
using Connections = std::unordered_set<Connection*>;

std::string RemoteText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return net::FormatRemote(ep.address().to_string(), ep.address().is_v6(), ep.port());
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Connections& conns, const ServerOptions& opt, net::Ticket ticket)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        conns_(conns),
        opt_(opt),
        ticket_(std::move(ticket)) {}

  ~Connection() {
    conns_.erase(this);
    log::Debug("RTR client disconnected", {{"remote", remote_}});
  }

  void start() {
    conns_.insert(this);
    remote_ = RemoteText(socket_);
    error_code ec;
    socket_.non_blocking(true, ec);
    // Routers stay connected for hours between queries; a vanished one is noticed.
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    log::Debug("RTR client connected", {{"remote", remote_}});
    waitRead();
  }

  void notify(const std::shared_ptr<const State>& state) {
    if (closed_ || queue_.size() > opt_.maxQueued) return;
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
    std::shared_ptr<const State> state = opt_.state->load();
    size_t at = 0;
    while (queue_.size() < opt_.maxQueued) {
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
    if (!session_.Closing() && queue_.size() < opt_.maxQueued) waitRead();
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
    timer_.expires_after(opt_.writeTimeout);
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
    if (!reading_ && !session_.Closing() && queue_.size() < opt_.maxQueued) return process();
    send();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Connections& conns_;
  const ServerOptions& opt_;
  net::Ticket ticket_;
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
  ServerOptions opt;
  // Before the loops: connections still queued in one take themselves off their set when the
  // loops go.
  std::vector<Connections> conns;  // one per loop
  std::optional<net::LoopServer> net;
  bool started = false;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

Server::~Server() {
  Stop();
}

std::string Server::Start() {
  Impl& s = *impl_;
  auto cannotAccept = [](const std::string& error) {
    log::Error("RTR listener cannot accept", {{"error", error}});
  };
  net::ListenerOptions lo;
  lo.address = s.opt.address;
  lo.paused = cannotAccept;
  s.net.emplace(s.opt.threads, 4, "RTR event loop caught an exception", std::move(lo));
  s.conns.assign(s.net->Loops().Size(), {});
  // Each connection to the loops in turn: routers hold theirs for hours and ask alike.
  std::string err = s.net->Start(
      [&s](size_t i, tcp::socket socket, net::Ticket ticket) {
        std::make_shared<Connection>(std::move(socket), s.conns[i], s.opt, std::move(ticket))
            ->start();
      },
      cannotAccept);
  if (!err.empty()) {
    s.net.reset();
    return err;
  }
  s.started = true;
  return "";
}

// The listener and the loops stay until the server goes: a status request may still ask a
// stopped server how many clients it has.
void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  s.started = false;
  net::EventLoops& loops = s.net->Loops();
  asio::post(loops[0], [&s] { s.net->Listening().Close(); });
  for (size_t i = 0; i < loops.Size(); ++i) {
    asio::post(loops[i], [&s, i] {
      for (Connection* c : std::vector<Connection*>(s.conns[i].begin(), s.conns[i].end()))
        c->close();
    });
  }
  loops.Finish();
}

void Server::NotifyAll() {
  Impl& s = *impl_;
  if (!s.started) return;
  for (size_t i = 0; i < s.net->Loops().Size(); ++i) {
    asio::post(s.net->Loops()[i], [&s, i] {
      std::shared_ptr<const State> st = s.opt.state->load();
      for (Connection* c : s.conns[i]) c->notify(st);
    });
  }
}

int Server::Port() const {
  return impl_->net ? impl_->net->Listening().Port() : 0;
}

size_t Server::Clients() const {
  return impl_->net ? impl_->net->Listening().Open() : 0;
}

}  // namespace morvane::rtr
