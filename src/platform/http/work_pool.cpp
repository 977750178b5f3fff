#include "platform/http/work_pool.hpp"

#include <algorithm>

#include "platform/cores.hpp"

namespace morvane::http {

WorkPool::WorkPool(unsigned threads, size_t queueLimit) : limit_(queueLimit) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  Stop();
}

unsigned WorkPool::DefaultThreads() {
  return std::max(2u, UsableCores());
}

bool WorkPool::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= limit_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

bool WorkPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkPool::Release(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    releases_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    for (auto& r : releases_) dropped.push_back(std::move(r));
    releases_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty() || !releases_.empty(); });
      if (!releases_.empty()) {
        job = std::move(releases_.front());
        releases_.pop_front();
      } else if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else {
        return;
      }
    }
    job();
  }
}

}  // namespace morvane::http
