// The transport: the one translation unit that sees Boost.Beast and Asio. Beast parses
// requests; answers are serialised here and sent with one gather write.
#include "platform/http/server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/transport.hpp"
#include "platform/log.hpp"

namespace morvane::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Request bodies are not used by any handler: they are counted and dropped as they arrive.
struct DiscardBody {
  using value_type = uint64_t;
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t size = asio::buffer_size(buffers);
      n_ += size;
      return size;
    }
    void finish(beast::error_code& ec) { ec = {}; }
    value_type& n_;
  };
};

using Parser = bhttp::request_parser<DiscardBody>;

class Connection;

// One event loop and its thread, with the connections it owns. The list is touched only on the
// loop's own thread, so it needs no lock.
struct Worker {
  // Declared before the loop: connections still queued in it are destroyed with it and then
  // take themselves off this list.
  std::list<Connection*> conns;
  bool stopping = false;
  bool destroyed = false;
  Clock::time_point stopDeadline;
  std::chrono::milliseconds tick{250};
  bool sweeping = false;
  asio::io_context ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  // Time-outs are deadlines that one periodic sweep checks, which costs a request nothing
  // beyond storing a time (a timer per operation would cost system calls).
  asio::steady_timer sweep{ctx};

  ~Worker() { destroyed = true; }
};

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer* retryTimer = nullptr;
  size_t nextWorker = 0;

  std::mutex mu;  // start-up and shutdown only, never on a request
  std::condition_variable cv;
  bool shutdownCalled = false;
  bool running = false;
  bool finished = false;
  std::atomic<int> port{0};
  std::string failure;

  std::string bindAcceptor();
  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket sock);
  void stopWorker(Worker& w, std::chrono::milliseconds deadline);
  void fail(std::string text);
};

namespace {

thread_local Worker* currentWorker = nullptr;

void sweep(Worker& w);

class Connection : public std::enable_shared_from_this<Connection>, public ResponseWriter {
 public:
  Connection(Worker& worker, const ServerOptions& opt, tcp::socket sock)
      : worker_(worker), opt_(opt), sock_(std::move(sock)) {
    head_.reserve(512);
    copies_.reserve(4096);
    segs_.reserve(8);
    bufs_.reserve(10);
  }
  ~Connection() {
    worker_.conns.erase(self_);
    // The sweep would keep a stopping loop alive after its last connection.
    if (worker_.stopping && worker_.conns.empty() && !worker_.destroyed) worker_.sweep.cancel();
  }

  void Start() {
    self_ = worker_.conns.insert(worker_.conns.end(), this);
    if (!worker_.sweeping) sweep(worker_);
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      // Clients reaching a dual-stack socket over IPv4 show as plain IPv4 addresses.
      if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      }
      req_.remote = FormatRemote(a.to_string(), a.is_v6(), ep.port());
    }
    // The first request's read time-out runs from the accept.
    readDeadline_ = Clock::now() + opt_.readTimeout;
    waitForRequest(readDeadline_, true);
  }

  // Closes at once when no request is in progress; otherwise after the current answer.
  void Stop(bool force) {
    if (force || !busy_) close();
  }

  // Closes the connection when its current step has run out of time.
  void Expire(Clock::time_point now) {
    if (deadline_ <= now) close();
  }

  Headers& Header() override { return res_; }
  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    if (data.empty()) return;
    if (!segs_.empty() && !segs_.back().owner) {
      segs_.back().size += data.size();
    } else {
      segs_.push_back({nullptr, nullptr, copies_.size(), data.size()});
    }
    copies_.append(data);
  }
  void WriteShared(std::shared_ptr<const void> owner, std::string_view data) override {
    WriteHeader(200);
    if (data.empty()) return;
    segs_.push_back({std::move(owner), data.data(), 0, data.size()});
  }

 private:
  struct Segment {
    std::shared_ptr<const void> owner;  // null: the bytes are in copies_ at `offset`
    const char* data;
    size_t offset;
    size_t size;
  };

  // Waits for the first byte of the next request; a connection waiting here is idle. On a
  // kept-alive connection the read time-out starts with that byte.
  void waitForRequest(Clock::time_point until, bool first) {
    busy_ = false;
    if (worker_.stopping) return close();
    if (buffer_.size() > 0) {
      if (!first) readDeadline_ = Clock::now() + opt_.readTimeout;
      return readRequest();
    }
    deadline_ = until;
    sock_.async_read_some(buffer_.prepare(8192),
                          [self = shared_from_this(), first](beast::error_code ec, size_t n) {
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            if (!first) self->readDeadline_ = Clock::now() + self->opt_.readTimeout;
                            self->readRequest();
                          });
  }

  // Reads one request, headers and body, under the read time-out.
  void readRequest() {
    busy_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    deadline_ = readDeadline_;
    bhttp::async_read_header(
        sock_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return handle();
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code wec;
      asio::write(sock_, asio::buffer(cont.data(), cont.size()), wec);
      if (wec) return close();
    }
    bhttp::async_read(sock_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->onReadError(ec);
                        self->handle();
                      });
  }

  void onReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return sendError(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return sendError(413, "413 Request Entity Too Large");
    // A client that went away or was too slow gets nothing more; a malformed request gets 400.
    if (ec.category() == bhttp::make_error_code(bhttp::error::partial_message).category() &&
        ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
      return sendError(400, "400 Bad Request");
    }
    close();
  }

  void sendError(int status, std::string_view text) {
    resetAnswer();
    closeAfter_ = true;
    Error(*this, text, status);
    sendAnswer(false);
  }

  void resetAnswer() {
    res_.Clear();
    segs_.clear();
    copies_.clear();
    status_ = 200;
    wroteHeader_ = false;
  }

  void handle() {
    auto& msg = parser_->get();
    req_.method.assign(msg.method_string());
    req_.target.assign(msg.target());
    req_.headers.Clear();
    for (const auto& f : msg) req_.headers.Add(f.name_string(), f.value());
    closeAfter_ = !msg.keep_alive();
    bool http10 = msg.version() < 11;
    bool head = msg.method() == bhttp::verb::head;
    if (!SplitTarget(req_)) return sendError(400, "400 Bad Request");
    resetAnswer();
    try {
      opt_.handler(*this, req_);
    } catch (const std::exception& e) {
      log::Error("HTTP handler failed", {{"error", e.what()}, {"URL", req_.target}});
      resetAnswer();
      Error(*this, "Internal Server Error", 500);
    } catch (...) {
      log::Error("HTTP handler failed", {{"URL", req_.target}});
      resetAnswer();
      Error(*this, "Internal Server Error", 500);
    }
    if (beast::iequals(res_.Get("Connection"), "close")) closeAfter_ = true;
    keepAlive10_ = http10 && !closeAfter_;
    sendAnswer(head);
  }

  // Serialises the status line and headers and sends them with the body in one gather write.
  void sendAnswer(bool head) {
    if (worker_.stopping) closeAfter_ = true;
    bool noBody = status_ < 200 || status_ == 204 || status_ == 304;
    size_t length = 0;
    for (const auto& s : segs_) length += s.size;
    AppendHead(head_, status_, res_, CachedDate(), noBody ? -1 : static_cast<long long>(length),
               closeAfter_, keepAlive10_);
    bufs_.clear();
    bufs_.emplace_back(head_.data(), head_.size());
    if (!head && !noBody) {
      for (const auto& s : segs_) {
        const char* p = s.owner ? s.data : copies_.data() + s.offset;
        bufs_.emplace_back(p, s.size);
      }
    }
    deadline_ = Clock::now() + opt_.writeTimeout;
    asio::async_write(sock_, bufs_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    segs_.clear();  // releases shared bodies as soon as they are sent
    keepAlive10_ = false;
    if (ec) return close();
    if (closeAfter_) return lingerClose();
    waitForRequest(Clock::now() + opt_.idleTimeout, false);
  }

  // Ends the sending side and reads what the client still sends for a moment, so that the
  // answer is not lost to a reset caused by unread input.
  void lingerClose() {
    busy_ = false;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.clear();
    deadline_ = Clock::now() + std::min<Clock::duration>(opt_.readTimeout, std::chrono::seconds(1));
    drain();
  }

  void drain() {
    sock_.async_read_some(buffer_.prepare(8192),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
  }

  void close() {
    busy_ = false;
    beast::error_code ec;
    deadline_ = Clock::time_point::max();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  Worker& worker_;
  const ServerOptions& opt_;
  tcp::socket sock_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::list<Connection*>::iterator self_;
  beast::flat_buffer buffer_{kHeaderLimit + 8192};
  std::optional<Parser> parser_;
  Clock::time_point readDeadline_;
  bool busy_ = false;
  bool closeAfter_ = false;
  bool keepAlive10_ = false;

  Request req_;
  Headers res_;
  int status_ = 200;
  bool wroteHeader_ = false;
  std::string copies_;
  std::vector<Segment> segs_;
  std::string head_;
  std::vector<asio::const_buffer> bufs_;
};

void sweep(Worker& w) {
  auto now = Clock::now();
  bool force = w.stopping && now >= w.stopDeadline;
  // Closing only cancels; connections leave the list later, from their own handlers.
  for (auto it = w.conns.begin(); it != w.conns.end();) {
    Connection* c = *it++;
    if (force) {
      c->Stop(true);
    } else {
      c->Expire(now);
    }
  }
  w.sweeping = !w.conns.empty();
  if (!w.sweeping) return;
  w.sweep.expires_after(w.tick);
  w.sweep.async_wait([&w](beast::error_code ec) {
    if (ec) {
      w.sweeping = false;
      return;
    }
    sweep(w);
  });
}

bool temporaryAcceptError(const beast::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
         v == EPROTO || v == EPERM || v == EINTR || v == EAGAIN;
}

std::string listenError(const std::string& address, std::string_view op,
                        const beast::error_code& ec) {
  return "listen tcp " + address + ": " + std::string(op) + ": " + ec.message();
}

}  // namespace

void Server::Impl::accept() {
  Worker& target = *workers[nextWorker];
  nextWorker = (nextWorker + 1) % workers.size();
  acceptor->async_accept(target.ctx, [this](beast::error_code ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void Server::Impl::onAccept(const beast::error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    if (!temporaryAcceptError(ec)) return fail("accept tcp: " + ec.message());
    // Out of descriptors or memory: try again shortly instead of spinning or giving up.
    auto timer =
        std::make_shared<asio::steady_timer>(workers[0]->ctx, std::chrono::milliseconds(100));
    retryTimer = timer.get();
    timer->async_wait([this, timer](beast::error_code tec) {
      retryTimer = nullptr;
      if (!tec && acceptor->is_open()) accept();
    });
    return;
  }
  beast::error_code nec;
  sock.set_option(tcp::no_delay(true), nec);
  auto exec = sock.get_executor();
  asio::post(exec, [this, sock = std::move(sock)]() mutable {
    Worker& w = *currentWorker;
    if (w.stopping) return;
    std::make_shared<Connection>(w, opt, std::move(sock))->Start();
  });
  accept();
}

void Server::Impl::stopWorker(Worker& w, std::chrono::milliseconds deadline) {
  w.stopping = true;
  w.stopDeadline = Clock::now() + deadline;
  w.guard.reset();
  bool force = deadline.count() <= 0;
  for (auto it = w.conns.begin(); it != w.conns.end();) (*it++)->Stop(force);
}

void Server::Impl::fail(std::string text) {
  {
    std::lock_guard lk(mu);
    if (failure.empty()) failure = std::move(text);
  }
  beast::error_code ec;
  acceptor->close(ec);
  for (auto& w : workers) {
    Worker* wp = w.get();
    asio::post(wp->ctx, [this, wp] { stopWorker(*wp, std::chrono::milliseconds(0)); });
  }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
}

std::string Server::Impl::bindAcceptor() {
  auto bind = ParseBindAddress(opt.address);
  if (!bind.error.empty()) return bind.error;
  beast::error_code ec;
  auto addr = asio::ip::make_address(bind.host, ec);
  if (ec) {
    // A host name: take its first address, as listening on one socket can.
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    auto found = resolver.resolve(bind.host, std::to_string(bind.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      return "listen tcp " + opt.address + ": lookup " + bind.host + ": " +
             (ec ? ec.message() : std::string("no such host"));
    }
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, bind.port);
  acceptor.emplace(workers[0]->ctx);
  acceptor->open(ep.protocol(), ec);
  if (ec) return listenError(opt.address, "socket", ec);
  // Every address: one IPv6 socket that takes IPv4 connections too.
  if (addr.is_v6() && addr.is_unspecified()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return listenError(opt.address, "bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(opt.address, "listen", ec);
  return "";
}

std::string Server::ListenAndServe() {
  Impl& s = *impl_;
  unsigned n = s.opt.threads ? s.opt.threads : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  // Time-outs fire within an eighth of the shortest one.
  auto shortest = std::min({s.opt.readTimeout, s.opt.writeTimeout, s.opt.idleTimeout});
  auto tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                                    std::chrono::milliseconds(250));
  for (unsigned i = 0; i < n; ++i) {
    s.workers.push_back(std::make_unique<Worker>());
    s.workers.back()->guard.emplace(s.workers.back()->ctx.get_executor());
    s.workers.back()->tick = tick;
  }
  auto finish = [&s](std::string result) {
    std::lock_guard lk(s.mu);
    s.finished = true;
    s.cv.notify_all();
    return result;
  };
  std::string err = s.bindAcceptor();
  if (!err.empty()) return finish(err);
  {
    std::lock_guard lk(s.mu);
    if (s.shutdownCalled) {
      s.finished = true;
      s.cv.notify_all();
      return "";
    }
    beast::error_code ec;
    s.running = true;
    s.port = s.acceptor->local_endpoint(ec).port();
  }
  s.cv.notify_all();
  s.accept();

  std::vector<std::thread> threads;
  auto run = [](Worker* w) {
    currentWorker = w;
    w->ctx.run();
    currentWorker = nullptr;
  };
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(run, s.workers[i].get());
  run(s.workers[0].get());
  for (auto& t : threads) t.join();
  std::string failure;
  {
    std::lock_guard lk(s.mu);
    failure = s.failure;
  }
  return finish(failure);
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    bool first = !s.shutdownCalled;
    s.shutdownCalled = true;
    if (!s.running || !first) return;
  }
  asio::post(s.workers[0]->ctx, [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
    if (s.retryTimer) s.retryTimer->cancel();
  });
  for (auto& w : s.workers) {
    Worker* wp = w.get();
    asio::post(wp->ctx, [&s, wp, deadline] { s.stopWorker(*wp, deadline); });
  }
  // From inside a handler the loops cannot finish while we wait, so do not wait there.
  if (currentWorker) return;
  std::unique_lock lk(s.mu);
  s.cv.wait_for(lk, deadline + std::chrono::seconds(1), [&s] { return s.finished; });
}

int Server::Port() const {
  return impl_->port.load();
}

int Server::WaitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [this] { return impl_->running || impl_->finished; });
  return impl_->port.load();
}

}  // namespace morvane::http
