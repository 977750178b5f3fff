// A connection's answer that follows a feed (feed.hpp): the members of Connection that keep
// it open, apart from the rest of its life (connection.hpp, which alone includes this file,
// after the class). Once its head and first chunk are out, the connection parks on its loop:
// no deadline while nothing is going out, a read that only watches for the client to go, and
// the loop's sweep writing a heartbeat when it has been quiet. Each part the feed publishes
// reaches it through its loop (Push) and goes out as a chunk under the write time-out; a client
// that takes too little for too long is cut off. Its life is
// Follow -> sendAnswer -> onWrite -> startFollowing -> (Push | beat -> followWrite ->
// followWritten)* -> close.
#pragma once

namespace morvane::http::detail {

// Parts waiting for a client beyond which it counts as one that does not read.
inline constexpr size_t kFollowPending = 4096;
// Parts that go out in one chunk.
inline constexpr size_t kFollowBatch = 64;

template <class Stream>
bool Connection<Stream>::Follow(Feed& feed, uint64_t after) {
  // Without chunks the body could not go on; a HEAD request has none.
  if (headRequest_ || http10_ || feed_) return true;
  if (!feed.Admit()) {
    resetAnswer();
    res_.Set("Retry-After", "1");
    Error(*this, "503 Service Unavailable: too many streams open, try again shortly", 503);
    return false;
  }
  WriteHeader(200);
  feed_ = &feed;
  followSeen_ = after;
  return true;
}

// On the loop, once the head is out: the parts published meanwhile, then whatever comes.
template <class Stream>
void Connection<Stream>::startFollowing() {
  phase_ = Phase::Following;
  deadline_ = Clock::time_point::max();
  if (loop_.Stopping()) return close();
  followEntry_ = loop_.Follow(*feed_, this);
  std::vector<std::shared_ptr<const std::string>> missed;
  followSeen_ = std::max(followSeen_, feed_->Join(loop_, followSeen_, missed));
  pending_.insert(pending_.end(), missed.begin(), missed.end());
  nextBeat_ = Clock::now() + feed_->Opts().every;
  // No request follows on this connection: what its requests and answers needed goes, so that
  // a parked stream holds little more than its socket.
  buffer_.clear();
  buffer_.shrink_to_fit();
  parser_.reset();
  std::string().swap(copies_);
  std::string().swap(head_);
  watchClose();
  if (!pending_.empty()) followWrite();
}

template <class Stream>
void Connection<Stream>::Push(uint64_t n, const std::shared_ptr<const std::string>& part) {
  if (n <= followSeen_ || !feed_) return;
  followSeen_ = n;
  pending_.push_back(part);
  if (pending_.size() > kFollowPending) return close();
  if (phase_ == Phase::Following) followWrite();
}

// What the client sends is dropped; its end, or a failure, ends the answer.
template <class Stream>
void Connection<Stream>::watchClose() {
  stream_.async_read_some(asio::buffer(dropped_),
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
                            self->guarded([&] {
                              if (ec || !self->feed_) return self->close();
                              self->watchClose();
                            });
                          });
}

// The first parts waiting go out in one chunk, at once when the socket takes them.
template <class Stream>
void Connection<Stream>::followWrite() {
  phase_ = Phase::FollowWriting;
  writing_ = std::min(pending_.size(), kFollowBatch);
  size_t total = 0;
  for (size_t i = 0; i < writing_; ++i) total += pending_[i]->size();
  chunkHead(total);
  bufs_.clear();
  bufs_.emplace_back(chunk_.data(), chunk_.size());
  for (size_t i = 0; i < writing_; ++i)
    bufs_.emplace_back(pending_[i]->data(), pending_[i]->size());
  bufs_.emplace_back("\r\n", 2);
  const auto now = Clock::now();
  deadline_ = now + opt_.writeTimeout;
  nextBeat_ = now + feed_->Opts().every;
  writeOut(&Connection::followWritten);
}

template <class Stream>
void Connection<Stream>::followWritten(beast::error_code ec) {
  bufs_.clear();
  if (ec || !feed_) return close();
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(writing_));
  writing_ = 0;
  if (!pending_.empty()) return followWrite();
  phase_ = Phase::Following;
  deadline_ = Clock::time_point::max();
}

// Called by the loop's sweep on a parked answer that has been quiet for the feed's interval.
template <class Stream>
void Connection<Stream>::beat(Clock::time_point now) {
  nextBeat_ = now + feed_->Opts().every;
  if (feed_->Heartbeat()->empty()) return;
  pending_.push_back(feed_->Heartbeat());
  followWrite();
}

// The answer no longer follows: off its loop's list and out of the feed's count.
template <class Stream>
void Connection<Stream>::stopFollowing() noexcept {
  if (!feed_) return;
  if (followEntry_) loop_.Unfollow(*feed_, *followEntry_);
  followEntry_.reset();
  feed_->Leave();
  // The parts waiting stay until the connection goes: a write may still hold them.
  feed_ = nullptr;
}

}  // namespace morvane::http::detail
