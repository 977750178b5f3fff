// One event loop with its thread, the connections it owns, and the periodic sweep that closes
// a connection whose current step has run out of time. Seen by the transport's own files only.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::http {
class Feed;
class WorkPool;
}  // namespace morvane::http

namespace morvane::http::detail {

using Clock = std::chrono::steady_clock;

// What the loop's sweep and shutdown see of a connection.
class LoopConnection {
 public:
  // Closes at once when no request is in progress or `force` is set; otherwise after the
  // current answer.
  virtual void Stop(bool force) = 0;
  // Closes the connection when its current step has run out of time.
  virtual void Expire(Clock::time_point now) = 0;

 protected:
  ~LoopConnection() = default;
};

// A connection whose answer follows a feed (feed.hpp), as its loop sees it.
class LoopFollower {
 public:
  // Part `n` of the feed, on the loop's thread.
  virtual void Push(uint64_t n, const std::shared_ptr<const std::string>& part) = 0;

 protected:
  ~LoopFollower() = default;
};

class Loop {
 public:
  using Entry = std::list<LoopConnection*>::iterator;
  using FollowEntry = std::list<LoopFollower*>::iterator;

  // `spin`: how long the loop keeps polling after its last event before it sleeps (see Run).
  explicit Loop(std::chrono::milliseconds tick,
                std::chrono::microseconds spin = std::chrono::microseconds(0));
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Context() { return ctx_; }
  // Where connections of this loop run long answers; null: on the loop itself.
  WorkPool* Pool() const { return pool_; }
  void SetPool(WorkPool* pool) { pool_ = pool; }
  bool Stopping() const { return stopping_; }

  // Registers a connection for the sweep; it calls Remove from its destructor.
  Entry Add(LoopConnection* c);
  void Remove(Entry e);

  // How many connections this loop serves, read by the listener to spread new ones: those
  // open on it, and those the listener has handed it that it has not yet started (Reserve on
  // handing over, Unreserve just before the loop starts or drops it).
  unsigned Load() const {
    return open_.load(std::memory_order_relaxed) + reserved_.load(std::memory_order_relaxed);
  }
  void Reserve() { reserved_.fetch_add(1, std::memory_order_relaxed); }
  void Unreserve() { reserved_.fetch_sub(1, std::memory_order_relaxed); }
  // Kept by each connection from its start to its end.
  void Opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Large answers being streamed from this loop's connections: the listener gives such a loop
  // new connections last.
  unsigned Streams() const { return streams_.load(std::memory_order_relaxed); }
  void StreamBegun() { streams_.fetch_add(1, std::memory_order_relaxed); }
  void StreamEnded() { streams_.fetch_sub(1, std::memory_order_relaxed); }

  // Adds a follower of `feed`; it calls Unfollow before it goes. The feed's parts arrive
  // through Deliver, posted by the feed once this loop has joined it.
  FollowEntry Follow(Feed& feed, LoopFollower* f);
  void Unfollow(Feed& feed, FollowEntry e);
  void Deliver(Feed& feed, uint64_t n, const std::shared_ptr<const std::string>& part);

  // Stops taking connections and asks every one to stop; those still busy at `deadline` are
  // closed. Runs on the loop's own thread.
  void Stop(std::chrono::milliseconds deadline);
  // Lets Run return once the last connection is gone.
  void ReleaseWork() { guard_.reset(); }

  // Runs the loop on the calling thread until it has no more work. An exception that escapes a
  // handler is logged and the loop goes on, so no input can end the process.
  void Run();

  // The loop whose Run is on this thread's stack, or null.
  static Loop* Current();

 private:
  void sweep();
  void runSpinning();

  // Declared before the context: connections still queued in it are destroyed with it and
  // then take themselves off this list.
  std::list<LoopConnection*> conns_;
  // The followers of each feed this loop has joined; a loop stays joined to the end.
  std::list<std::pair<Feed*, std::list<LoopFollower*>>> followers_;
  bool stopping_ = false;
  bool destroyed_ = false;
  bool sweeping_ = false;
  Clock::time_point stopDeadline_;
  std::chrono::milliseconds tick_;
  std::chrono::microseconds spin_;
  WorkPool* pool_ = nullptr;
  std::atomic<unsigned> open_{0};
  std::atomic<unsigned> reserved_{0};
  std::atomic<unsigned> streams_{0};
  boost::asio::io_context ctx_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  // Time-outs are deadlines that one periodic sweep checks, which costs a request nothing
  // beyond storing a time (a timer per operation would cost system calls).
  boost::asio::steady_timer sweepTimer_{ctx_};
};

}  // namespace morvane::http::detail
