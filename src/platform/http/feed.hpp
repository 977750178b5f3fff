// A feed: parts of text published from any thread to every answer that follows it (an event
// stream). A follower is parked on its event loop and costs no thread: each part is posted
// once to every loop that has followers, and each loop writes it to its own. The feed keeps
// its most recent parts, so that an answer begun from an earlier part misses none of those
// published while it was being made. A feed outlives the servers whose answers follow it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morvane::http {

namespace detail {
class Loop;
}

class Feed {
 public:
  struct Options {
    size_t maxFollowers = 10000;  // beyond it a new follower is refused (503)
    size_t keep = 1024;           // parts kept for followers that join late
    // Written to a follower that has had nothing for `every`, so that proxies keep it open.
    std::string heartbeat;
    std::chrono::milliseconds every{20000};
  };

  explicit Feed(Options options);
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Sends `part` to every follower; from any thread. Returns its number (1, 2, ...).
  uint64_t Publish(std::shared_ptr<const std::string> part);
  // The number of the last part published; 0 before the first.
  uint64_t Last() const;
  // Answers following now, those still being written before they park included.
  size_t Followers() const { return followers_.load(std::memory_order_relaxed); }
  const Options& Opts() const { return opt_; }
  const std::shared_ptr<const std::string>& Heartbeat() const { return heartbeat_; }

  // For the transport. Admit counts a follower in (false at the cap), Leave counts it out.
  bool Admit();
  void Leave();
  // Has `loop` sent every part published from now on, and appends the kept parts numbered
  // above `after` to `out`; returns the number of the last part published.
  uint64_t Join(detail::Loop& loop, uint64_t after,
                std::vector<std::shared_ptr<const std::string>>& out);
  // `loop` goes away: nothing more is posted to it.
  void Forget(detail::Loop& loop);

 private:
  const Options opt_;
  const std::shared_ptr<const std::string> heartbeat_;
  std::atomic<size_t> followers_{0};
  // Taken by a publication, and once by each follower as it parks; never by other requests.
  mutable std::mutex mu_;
  uint64_t last_ = 0;
  std::deque<std::pair<uint64_t, std::shared_ptr<const std::string>>> kept_;
  std::vector<detail::Loop*> loops_;
};

}  // namespace morvane::http
