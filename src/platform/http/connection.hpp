// One client connection: reads a request, hands it to the handler, writes the answer in one
// gather write, and goes on with the next request or closes. Its life is
// waitForRequest -> readRequest -> onHeader -> [readBody] -> handle -> sendAnswer -> onWrite
// -> waitForRequest | lingerClose | close, and where it stands is its Phase. A streamed body
// (connection_stream.hpp) goes on from onWrite through a worker's turns until its last part;
// an answer that follows a feed (connection_follow.hpp) parks on the loop after its head; an
// answer with bytes in sealed files goes out through connection_files.hpp.
// A template over the stream so that tests and fuzz targets can run the real connection over
// an in-memory stream; the server uses TCP sockets.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/http/connection_count.hpp"
#include "platform/http/feed.hpp"
#include "platform/http/http.hpp"
#include "platform/http/loop.hpp"
#include "platform/http/options.hpp"
#include "platform/http/request_parser.hpp"
#include "platform/http/short_read.hpp"
#include "platform/http/transport.hpp"
#include "platform/http/work_pool.hpp"
#include "platform/log.hpp"

namespace morvane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Where a connection stands. Only its loop changes the phase; while a worker holds the answer
// (Deferred) or the socket (StreamOnWorker) the loop leaves the phase as it is, and the worker
// only reads it.
enum class Phase : uint8_t {
  Idle,            // waiting for the first byte of a request
  Reading,         // reading a request's header or body
  Handling,        // the handler runs on the loop
  Deferred,        // the handler's work runs on a worker, which alone touches the answer
  Writing,         // the answer goes out
  WritingMade,     // the same, for an answer a worker made: it is freed on a worker too
  StreamOnWorker,  // a worker makes and writes the parts of a streamed body
  AwaitWritable,   // the socket is full: the loop waits until it can take more
  Following,       // parked after its head, the answer waits for the next part of a feed
  FollowWriting,   // the same, writing parts of the feed
  Lingering,       // the answer went out and the sending side is shut
  Closed,
  Failed,  // closed after a failure, which was logged
};

// The answer's body: made whole, or streamed with more parts to come, or with the last part
// made and going out.
enum class Body : uint8_t { Whole, Streamed, LastPart };

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>,
                   public LoopConnection,
                   public LoopFollower,
                   public ResponseWriter {
 public:
  Connection(Loop& loop, const ServerOptions& opt, Stream stream)
      : loop_(loop), opt_(opt), stream_(std::move(stream)) {
    loop_.Opened();
    head_.reserve(512);
    copies_.reserve(4096);
    segs_.reserve(8);
    bufs_.reserve(10);
  }
  ~Connection() {
    // A stream cut short: its state goes the way of one that ended.
    try {
      releaseSource();
    } catch (...) {
    }
    setBody(Body::Whole);
    stopFollowing();
    loop_.Remove(entry_);
    loop_.Closed();
  }

  void Start() {
    entry_ = loop_.Add(this);
    req_.remote = RemoteText(stream_);
    // Writes are tried at once and must never wait on the loop (see writeOut).
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      beast::error_code ec;
      stream_.non_blocking(true, ec);
    }
    // The first request's read time-out runs from the accept.
    readDeadline_ = Clock::now() + opt_.readTimeout;
    waitForRequest(readDeadline_, true);
  }

  void Stop(bool force) override {
    if (force || !busy()) close();
  }

  void Expire(Clock::time_point now) override {
    if (deadline_ <= now) return close();
    if (phase_ == Phase::Following && now >= nextBeat_) beat(now);
  }

  Headers& Header() override { return res_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // The prepared bytes stand in for the status line and fields; those set before it, or a
  // status, take the generic way, which puts them first.
  void WritePreparedHead(const PreparedHead& head) override {
    if (status_ != 0 || !res_.All().empty()) return ResponseWriter::WritePreparedHead(head);
    status_ = head.Status();
    head_.assign(head.Bytes());
    headPrepared_ = true;
    preparedDate_ = head.HasDate();
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    if (data.empty()) return;
    if (!segs_.empty() && !segs_.back().owner) {
      segs_.back().size += data.size();
    } else {
      segs_.push_back({nullptr, nullptr, copies_.size(), data.size(), -1, 0});
    }
    copies_.append(data);
  }
  void WriteShared(std::shared_ptr<const void> owner, std::string_view data) override {
    WriteHeader(200);
    if (data.empty()) return;
    segs_.push_back({std::move(owner), data.data(), 0, data.size(), -1, 0});
  }
  // Over TCP the bytes go from the file (connection_files.hpp); other streams take `data`.
  void WriteFile(std::shared_ptr<const void> owner, std::string_view data, int fd,
                 uint64_t offset) override {
    if constexpr (!std::is_same_v<Stream, asio::ip::tcp::socket>) {
      return WriteShared(std::move(owner), data);
    } else {
      WriteHeader(200);
      if (data.empty()) return;
      segs_.push_back({std::move(owner), data.data(), 0, data.size(), fd, offset});
    }
  }

  // Deferred GET answers over HTTP/1.1 go out in chunks, each part made on a worker as the
  // client takes the one before; any other answer is made whole (connection_stream.hpp).
  void WriteStream(BodySource next) override;

  bool Follow(Feed& feed, uint64_t after) override;
  void Push(uint64_t n, const std::shared_ptr<const std::string>& part) override;

  bool Defer(std::function<void(ResponseWriter&)> work) override {
    WorkPool* pool = loop_.Pool();
    // Deferred work that defers again runs at once, on its worker.
    if (!pool || phase_ == Phase::Deferred) return ResponseWriter::Defer(std::move(work));
    // While the work runs, only its thread touches the answer; the loop touches only the
    // socket and the deadline. The hand-over both ways goes through the loop's queue, and the
    // guard keeps the loop running until the answer is back.
    auto job = [self = this->shared_from_this(), work = std::move(work),
                guard = asio::make_work_guard(loop_.Context())]() mutable {
      self->runDeferred(work);
      auto& ctx = self->loop_.Context();
      asio::post(ctx, [self = std::move(self)] {
        self->guarded([&] { self->sendAnswer(self->headRequest_); });
      });
    };
    // Set before the job can run: from then on only the worker touches the answer.
    phase_ = Phase::Deferred;
    if (pool->TrySubmit(std::move(job))) return true;
    phase_ = Phase::Handling;
    resetAnswer();
    res_.Set("Retry-After", "1");
    Error(*this, "503 Service Unavailable: too many queries at once, try again shortly", 503);
    return false;
  }

 private:
  struct Segment {
    std::shared_ptr<const void> owner;  // null: the bytes are in copies_ at `offset`
    const char* data;
    size_t offset;
    size_t size;
    int fd;  // >= 0: the same bytes lie in this file at `fileOffset`
    uint64_t fileOffset;
  };

  // Runs one step of a completion handler. Whatever it throws ends this connection alone: the
  // failure is logged once and the loop goes on with the others.
  template <class F>
  void guarded(F&& step) noexcept {
    try {
      step();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  }

  void fail(const char* what) noexcept {
    try {
      if (phase_ != Phase::Failed)
        log::Error("HTTP connection failed", {{"error", what}, {"remote", req_.remote}});
    } catch (...) {
    }
    close();
    if (phase_ == Phase::Closed) phase_ = Phase::Failed;
  }

  // Between a request's first byte and the end of its answer; an answer that follows a feed
  // has no end to wait for.
  bool busy() const {
    return phase_ != Phase::Idle && phase_ != Phase::Lingering && phase_ != Phase::Closed &&
           phase_ != Phase::Failed && phase_ != Phase::Following && phase_ != Phase::FollowWriting;
  }

  // Waits for the first byte of the next request; a connection waiting here is idle. On a
  // kept-alive connection the read time-out starts with that byte.
  void waitForRequest(Clock::time_point until, bool first) {
    phase_ = Phase::Idle;
    if (loop_.Stopping()) return close();
    if (buffer_.size() > 0) {
      if (!first) readDeadline_ = Clock::now() + opt_.readTimeout;
      return readRequest();
    }
    deadline_ = until;
    if constexpr (kShortRead) {
      // A read that knows when it has emptied the socket (short_read.hpp).
      firstRead_ = first;
      readOp_.Start(stream_, buffer_.prepare(kReadChunk).data(), kReadChunk,
                    this->shared_from_this());
    } else {
      stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this(), first](
                                                               beast::error_code ec, size_t n) {
        self->guarded([&] { self->requestRead(ec, n, first); });
      });
    }
  }

  friend ShortRead<Connection>;
  void OnRead(const beast::error_code& ec, size_t n) {
    guarded([&] { requestRead(ec, n, firstRead_); });
  }

  void requestRead(const beast::error_code& ec, size_t n, bool first) {
    if (ec) return close();
    buffer_.commit(n);
    if (!first) readDeadline_ = Clock::now() + opt_.readTimeout;
    readRequest();
  }

  // Reads the request's header block under the read time-out.
  void readRequest() {
    phase_ = Phase::Reading;
    parser_.emplace(req_.headers);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    deadline_ = readDeadline_;
    // What has arrived is parsed here and now; only the rest of a header waits on the socket.
    // (A read that completes at once would go through the loop's queue first.)
    if (buffer_.size() > 0) {
      beast::error_code ec;
      while (buffer_.size() > 0 && !parser_->is_header_done()) {
        size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return onHeader(ec);
        if (n == 0) break;
      }
      if (parser_->is_header_done()) return onHeader({});
    }
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               self->guarded([&] { self->onHeader(ec); });
                             });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    auto& msg = parser_->get();
    // A body whose end the parser cannot see (a last coding other than chunked), or two
    // readings of where the request ends, would let the bytes after it pass for a request.
    if (!FramingValid(req_.headers, msg.version())) return sendError(400, "400 Bad Request");
    if (parser_->is_done()) return handle();
    if (msg.version() >= 11 && beast::iequals(req_.headers.Get("Expect"), "100-continue")) {
      return sendContinue();
    }
    readBody();
  }

  // Invites the body; written like every answer, under the write time-out.
  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    deadline_ = Clock::now() + opt_.writeTimeout;
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->guarded([&] {
                          if (ec) return self->close();
                          self->readBody();
                        });
                      });
  }

  void readBody() {
    deadline_ = readDeadline_;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->guarded([&] {
                          if (ec) return self->onReadError(ec);
                          self->handle();
                        });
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
    http10_ = false;
    Error(*this, text, status);
    sendAnswer(false);
  }

  void resetAnswer() {
    res_.Clear();
    segs_.clear();
    copies_.clear();
    status_ = 0;
    headPrepared_ = false;
  }

  void handle() {
    auto& msg = parser_->get();
    req_.method.assign(msg.method_string());
    req_.target.assign(msg.target());
    closeAfter_ = !parser_->keep_alive();
    headRequest_ = msg.method() == bhttp::verb::head;
    http10_ = msg.version() < 11;
    if (!SplitTarget(req_)) return sendError(400, "400 Bad Request");
    resetAnswer();
    phase_ = Phase::Handling;
    callHandler([this] { opt_.handler(*this, req_); });
    // A deferred answer is sent when its work is done.
    if (phase_ == Phase::Deferred) {
      deadline_ = Clock::time_point::max();
      return;
    }
    sendAnswer(headRequest_);
  }

  // Runs the handler, or deferred work, turning what it throws into a 500.
  template <class F>
  void callHandler(F&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      log::Error("HTTP handler failed", {{"error", e.what()}, {"URL", req_.target}});
      resetAnswer();
      Error(*this, "Internal Server Error", 500);
    } catch (...) {
      log::Error("HTTP handler failed", {{"URL", req_.target}});
      resetAnswer();
      Error(*this, "Internal Server Error", 500);
    }
  }

  // On a worker thread.
  void runDeferred(std::function<void(ResponseWriter&)>& work) {
    callHandler([&] { work(*this); });
  }

  // Serialises the status line and headers and sends them with the body in one gather write.
  void sendAnswer(bool head) {
    phase_ = phase_ == Phase::Deferred ? Phase::WritingMade : Phase::Writing;
    if (loop_.Stopping()) closeAfter_ = true;
    if (beast::iequals(res_.Get("Connection"), "close")) closeAfter_ = true;
    const int status = status_ ? status_ : 200;
    bool noBody = status < 200 || status == 204 || status == 304;
    if (noBody) {
      releaseSource();
      setBody(Body::Whole);
    }
    const bool streamed = body_ != Body::Whole || feed_;
    size_t length = 0;
    for (const auto& s : segs_) length += s.size;
    long long framing = noBody ? -1 : streamed ? kChunked : static_cast<long long>(length);
    if (headPrepared_) {
      const bool hasDate = AppendFields(head_, res_) || preparedDate_;
      AppendHeadEnd(head_, hasDate, CachedDate(), framing, closeAfter_, http10_ && !closeAfter_);
      headPrepared_ = false;
    } else {
      AppendHead(head_, status, res_, CachedDate(), framing, closeAfter_, http10_ && !closeAfter_);
    }
    bufs_.clear();
    bufs_.emplace_back(head_.data(), head_.size());
    if (streamed) {
      // What was written before the stream began is its first chunk.
      if (length > 0) {
        chunkHead(length);
        bufs_.emplace_back(chunk_.data(), chunk_.size());
      }
    }
    bool files = false;
    if (!head && !noBody) {
      for (const auto& s : segs_) {
        const char* p = s.owner ? s.data : copies_.data() + s.offset;
        bufs_.emplace_back(p, s.size);
        files = files || s.fd >= 0;
      }
    }
    if (streamed && length > 0) bufs_.emplace_back("\r\n", 2);
    // One deadline for the whole answer, streamed or not: a client that stops reading is cut.
    deadline_ = Clock::now() + opt_.writeTimeout;
    if (files && !streamed) return sendWithFiles();
    writeOut();
  }

  // An answer with bytes in sealed files, in connection_files.hpp.
  void sendWithFiles();
  void writeWithFiles();

  // A streamed body, in connection_stream.hpp: what the worker's turn came to, and the steps.
  enum class StreamStep { Written, Pending, Failed, Yield };
  void chunkHead(size_t size);
  void produceNext();
  void streamOnWorker() noexcept;
  void streamParts();
  bool writeBuffers();
  void streamBack();
  void setBody(Body body);
  void releaseSource();
  void awaitWritable();
  void partBuffers();
  void dropWritten(size_t n);

  // Following a feed, in connection_follow.hpp.
  void startFollowing();
  void watchClose();
  void followWrite();
  void followWritten(beast::error_code ec);
  void beat(Clock::time_point now);
  void stopFollowing() noexcept;

  // An answer made on a worker may run to megabytes: its bodies, and the copy buffer when it
  // grew large, are freed on a worker too.
  void releaseAnswer() {
    WorkPool* pool = loop_.Pool();
    bool large = copies_.capacity() > kLargeCopies;
    if (!pool || (segs_.empty() && !large)) return;
    std::string copies;
    if (large) copies.swap(copies_);
    pool->Release([segs = std::move(segs_), copies = std::move(copies)]() mutable {
      segs.clear();
      copies = std::string();
    });
    segs_.clear();
  }

  // What a write goes on with: onWrite for an answer, followWritten for parts of a feed.
  using WriteDone = void (Connection::*)(beast::error_code);

  // Sends bufs_. Most answers fit in the socket's buffer: they are written at once, and only
  // what remains waits for the socket, which saves the loop a round through its queue.
  void writeOut(WriteDone done = &Connection::onWrite) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      beast::error_code ec;
      size_t total = asio::buffer_size(bufs_);
      size_t n = stream_.write_some(bufs_, ec);
      if (!ec && n == total) return (this->*done)(ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
      // Drop what went out and send the rest when the socket can take it.
      dropWritten(ec ? 0 : n);
    }
    writeRest(done);
  }

  // Sends bufs_ when the socket can take it.
  void writeRest(WriteDone done = &Connection::onWrite) {
    asio::async_write(stream_, bufs_,
                      [self = this->shared_from_this(), done](beast::error_code ec, size_t) {
                        self->guarded([&] { ((*self).*done)(ec); });
                      });
  }

  void onWrite(beast::error_code ec) {
    if (phase_ == Phase::WritingMade) releaseAnswer();
    phase_ = Phase::Writing;
    segs_.clear();  // releases shared bodies as soon as they are sent
    bufs_.clear();  // sent: what a streamed body's turn finds here is a rest to send first
    if (!ec && feed_) return startFollowing();
    if (!ec && body_ == Body::Streamed) return produceNext();
    if (body_ != Body::Whole) {
      setBody(Body::Whole);
      releaseSource();
      part_ = std::string();
    }
    if (ec) return close();
    if (closeAfter_) return lingerClose();
    waitForRequest(Clock::now() + opt_.idleTimeout, false);
  }

  // Ends the sending side and reads what the client still sends for a moment, so that the
  // answer is not lost to a reset caused by unread input.
  void lingerClose() {
    phase_ = Phase::Lingering;
    beast::error_code ec;
    shutdownSend(ec);
    if (ec) return close();
    buffer_.clear();
    deadline_ = Clock::now() + std::min<Clock::duration>(opt_.readTimeout, std::chrono::seconds(1));
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->guarded([&] {
                                if (ec) return self->close();
                                self->drain();
                              });
                            });
  }

  void shutdownSend(beast::error_code& ec) {
    if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_send, ec); }) {
      stream_.shutdown(asio::socket_base::shutdown_send, ec);
    }
  }

  void close() noexcept {
    deadline_ = Clock::time_point::max();
    // A worker making the answer may be setting it to follow; it stops when the answer is back.
    if (phase_ != Phase::Deferred) stopFollowing();
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      // A worker is writing: shutting the socket down ends its writes at once, and the close
      // itself waits until the worker has given the socket back, so that the descriptor
      // cannot be reused under its feet.
      if (phase_ == Phase::StreamOnWorker) {
        closeWanted_ = true;
        ::shutdown(stream_.native_handle(), SHUT_RDWR);
        return;
      }
    }
    // A worker making the answer reads the phase; the answer's return moves it on.
    if (phase_ != Phase::Deferred && phase_ != Phase::Failed) phase_ = Phase::Closed;

    if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_both, ec); }) {
      stream_.shutdown(asio::socket_base::shutdown_both, ec);
      stream_.close(ec);
    } else {
      stream_.close();
    }
  }

  static constexpr bool kTcp = std::is_same_v<Stream, asio::ip::tcp::socket>;
  static constexpr bool kShortRead = kTcp && detail::kShortReadBuilt;
  static constexpr size_t kReadChunk = 8192;
  static constexpr size_t kLargeCopies = 1 << 20;

  ConnectionCount counted_;  // for the open-connections metric
  Loop& loop_;
  const ServerOptions& opt_;
  Stream stream_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Loop::Entry entry_;
  beast::flat_buffer buffer_{kHeaderLimit + kReadChunk};
  std::optional<RequestParser> parser_;
  std::conditional_t<kShortRead, ShortRead<Connection>, NoShortRead> readOp_{loop_.Context()};
  bool firstRead_ = false;
  Clock::time_point readDeadline_;
  Phase phase_ = Phase::Idle;
  // What the request said of its answer: closed after it, without its body (HEAD), and an
  // HTTP/1.0 request, kept alive only on its own asking.
  bool closeAfter_ = false;
  bool headRequest_ = false;
  bool http10_ = false;

  // A streamed body: its source, the part in hand and its chunk head.
  Body body_ = Body::Whole;
  BodySource source_;
  std::string part_;
  std::string chunk_;
  StreamStep step_ = StreamStep::Written;
  static constexpr int kPartsPerTurn = 32;
  // The loop asked to close while the worker had the socket: the worker stops early.
  std::atomic<bool> closeWanted_{false};

  // An answer that follows a feed: the parts up to followSeen_ are in it or waiting in
  // pending_, whose first `writing_` are going out.
  Feed* feed_ = nullptr;
  uint64_t followSeen_ = 0;
  std::optional<Loop::FollowEntry> followEntry_;
  std::deque<std::shared_ptr<const std::string>> pending_;
  size_t writing_ = 0;
  Clock::time_point nextBeat_;
  char dropped_[64];  // what the client sends meanwhile, read and dropped

  Request req_;
  Headers res_;
  int status_ = 0;  // none written yet: 200
  // head_ holds a prepared status line and fields (WritePreparedHead), and whether they hold
  // a Date.
  bool headPrepared_ = false;
  bool preparedDate_ = false;
  std::string copies_;
  std::vector<Segment> segs_;
  std::string head_;
  std::vector<asio::const_buffer> bufs_;
  // For an answer with bytes in sealed files: the file of each of bufs_ (-1: none) and where
  // its bytes begin there, and how many of bufs_ have gone out.
  std::vector<std::pair<int, uint64_t>> files_;
  size_t sent_ = 0;
};

}  // namespace morvane::http::detail

#include "platform/http/connection_files.hpp"
#include "platform/http/connection_follow.hpp"
#include "platform/http/connection_stream.hpp"
