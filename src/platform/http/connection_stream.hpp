// A connection's streamed body: the members of Connection that stream an answer, apart from
// the rest of its life (connection.hpp, which alone includes this file, after the class).
// Deferred GET answers over HTTP/1.1 go out in chunks, each part made on a worker as the client
// takes the one before. The worker makes the parts and writes them itself for as long as the
// socket takes them, so that a large answer costs its loop nothing; when the socket is full,
// the loop waits until it can take more and hands the body back. Its life is
// WriteStream -> sendAnswer (the first chunk) -> onWrite -> produceNext -> streamOnWorker ->
// streamBack -> produceNext (yielded) | awaitWritable -> produceNext | onWrite (all written).
#pragma once

namespace morvane::http::detail {

template <class Stream>
void Connection<Stream>::WriteStream(BodySource next) {
  if (phase_ != Phase::Deferred || headRequest_ || http10_)
    return ResponseWriter::WriteStream(std::move(next));
  WriteHeader(200);
  // An answer that fits in its first part goes out whole, with its length, as any other.
  std::string first;
  bool more = next(first);
  Write(first);
  if (!more) return;
  source_ = std::move(next);
  setBody(Body::Streamed);
}

template <class Stream>
void Connection<Stream>::chunkHead(size_t size) {
  char hex[24];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", size);
  chunk_.assign(hex, static_cast<size_t>(n));
}

// Hands the body to a worker for a turn.
template <class Stream>
void Connection<Stream>::produceNext() {
  auto job = [self = this->shared_from_this(),
              guard = asio::make_work_guard(loop_.Context())]() mutable {
    self->streamOnWorker();
    auto& ctx = self->loop_.Context();
    // The connection goes with the hand-back, so that it always ends on its loop.
    asio::post(ctx, [self = std::move(self)] { self->guarded([&] { self->streamBack(); }); });
  };
  // From here until streamBack only the worker touches the socket.
  phase_ = Phase::StreamOnWorker;
  closeWanted_ = false;
  if (!loop_.Pool()->Submit(std::move(job))) {
    phase_ = Phase::Writing;
    close();
  }
}

// On a worker. Gives the worker back after a few megabytes, so that other queued work runs.
template <class Stream>
void Connection<Stream>::streamOnWorker() noexcept {
  try {
    streamParts();
  } catch (...) {
    step_ = StreamStep::Failed;  // out of memory: the answer is cut off, the worker goes on
  }
}

template <class Stream>
void Connection<Stream>::streamParts() {
  step_ = StreamStep::Yield;
  // What the socket could not take last time goes first.
  if (!bufs_.empty()) {
    if (!writeBuffers()) return;
    if (body_ == Body::LastPart) {
      step_ = StreamStep::Written;
      return;
    }
  }
  for (int parts = 0; parts < kPartsPerTurn; ++parts) {
    if (closeWanted_.load(std::memory_order_relaxed)) {
      step_ = StreamStep::Failed;
      return;
    }
    try {
      part_.clear();
      // The state behind a large answer (lists of tens of megabytes) goes here, off the
      // loop: handing that much memory back can take milliseconds.
      if (!source_(part_)) {
        source_ = nullptr;
        body_ = Body::LastPart;
      }
    } catch (const std::exception& e) {
      log::Error("HTTP handler failed", {{"error", e.what()}, {"URL", req_.target}});
      step_ = StreamStep::Failed;
      return;
    } catch (...) {
      log::Error("HTTP handler failed", {{"URL", req_.target}});
      step_ = StreamStep::Failed;
      return;
    }
    if (part_.empty() && body_ == Body::Streamed) continue;
    partBuffers();
    if (!writeBuffers()) return;
    if (body_ == Body::LastPart) {
      step_ = StreamStep::Written;
      return;
    }
  }
}

// Writes bufs_ from the worker: true when all went out (bufs_ is then empty); otherwise step_
// says why not, and a rest waits in bufs_ for the socket to take more.
template <class Stream>
bool Connection<Stream>::writeBuffers() {
  if constexpr (!std::is_same_v<Stream, asio::ip::tcp::socket>) {
    step_ = StreamStep::Pending;  // other streams are written by the loop
    return false;
  } else {
    beast::error_code ec;
    size_t total = asio::buffer_size(bufs_);
    size_t n = stream_.write_some(bufs_, ec);
    if (!ec && n == total) {
      bufs_.clear();
      return true;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      step_ = StreamStep::Failed;
      return false;
    }
    dropWritten(ec ? 0 : n);
    step_ = StreamStep::Pending;
    return false;
  }
}

// Back on the loop after a worker's turn with the stream.
template <class Stream>
void Connection<Stream>::streamBack() {
  phase_ = Phase::Writing;
  // A body cut short must not look complete: the connection closes without the last chunk.
  if (closeWanted_ || step_ == StreamStep::Failed) return close();
  switch (step_) {
    case StreamStep::Pending:
      return awaitWritable();
    case StreamStep::Yield:
      return produceNext();
    default:
      return onWrite({});
  }
}

// Whether a streamed answer is in progress, as the loop's count of them sees it too.
template <class Stream>
void Connection<Stream>::setBody(Body body) {
  const bool was = body_ != Body::Whole, now = body != Body::Whole;
  body_ = body;
  if (was == now) return;
  if (now)
    loop_.StreamBegun();
  else
    loop_.StreamEnded();
}

// Frees what is left of a stream cut short on a worker: its state may run to megabytes.
template <class Stream>
void Connection<Stream>::releaseSource() {
  if (!source_) return;
  WorkPool* pool = loop_.Pool();
  if (pool) pool->Release([dropped = std::move(source_)]() mutable { dropped = nullptr; });
  source_ = nullptr;
}

// The socket is full: once it can take more, a worker writes the rest and goes on, so that
// the loop copies none of a large answer.
template <class Stream>
void Connection<Stream>::awaitWritable() {
  if constexpr (!std::is_same_v<Stream, asio::ip::tcp::socket>) {
    return writeRest();
  } else {
    phase_ = Phase::AwaitWritable;
    stream_.async_wait(asio::socket_base::wait_write,
                       [self = this->shared_from_this()](beast::error_code ec) {
                         self->guarded([&] {
                           if (ec) return self->close();
                           self->produceNext();
                         });
                       });
  }
}

// The chunk of part_, and the last chunk after it when no more parts follow.
template <class Stream>
void Connection<Stream>::partBuffers() {
  const bool more = body_ == Body::Streamed;
  bufs_.clear();
  if (!part_.empty()) {
    chunkHead(part_.size());
    bufs_.emplace_back(chunk_.data(), chunk_.size());
    bufs_.emplace_back(part_.data(), part_.size());
    bufs_.emplace_back(more ? "\r\n" : "\r\n0\r\n\r\n", more ? 2 : 7);
  } else {
    bufs_.emplace_back("0\r\n\r\n", 5);
  }
}

// Drops the first `n` bytes of bufs_, which have been sent.
template <class Stream>
void Connection<Stream>::dropWritten(size_t n) {
  auto it = bufs_.begin();
  while (n > 0 && n >= it->size()) n -= (it++)->size();
  if (n > 0) *it += n;
  bufs_.erase(bufs_.begin(), it);
}

}  // namespace morvane::http::detail
