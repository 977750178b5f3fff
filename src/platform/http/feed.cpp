/*
 * Numbers, keeps and hands out published parts. One mutex covers the numbering, the kept parts and
 * the list of loops, while the follower count is a separate atomic.
 */
#include "platform/http/feed.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "platform/http/loop.hpp"

namespace morvane::http {

Feed::Feed(Options options)
    : opt_(std::move(options)), heartbeat_(std::make_shared<const std::string>(opt_.heartbeat)) {}

uint64_t Feed::Publish(std::shared_ptr<const std::string> part) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t n = ++last_;
  kept_.emplace_back(n, part);
  while (kept_.size() > opt_.keep) kept_.pop_front();
  // Under the lock, so that a loop that forgets the feed is never posted to afterwards.
  for (detail::Loop* loop : loops_) {
    // The handler's own reference keeps the part alive even after it has dropped out of `kept_`.
    boost::asio::post(loop->Context(),
                      [loop, feed = this, n, part] { loop->Deliver(*feed, n, part); });
  }
  return n;
}

uint64_t Feed::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

bool Feed::Admit() {
  // A failed exchange reloads `n`, so the cap is checked again: of two threads after the last
  // place, one gets it.
  size_t n = followers_.load(std::memory_order_relaxed);
  do {
    if (n >= opt_.maxFollowers) return false;
  } while (!followers_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

// Must match one successful Admit, as the unsigned count would wrap below zero.
void Feed::Leave() {
  followers_.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t Feed::Join(detail::Loop& loop, uint64_t after,
                    std::vector<std::shared_ptr<const std::string>>& out) {
  // Registering and copying under one lock leaves no gap: a part is either in `out` or posted
  // later.
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(loops_.begin(), loops_.end(), &loop) == loops_.end()) loops_.push_back(&loop);
  for (const auto& [n, part] : kept_)
    if (n > after) out.push_back(part);
  return last_;
}

void Feed::Forget(detail::Loop& loop) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(loops_, &loop);
}

}  // namespace morvane::http
