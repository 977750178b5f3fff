#include "platform/http/work_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/cores.hpp"
#include "platform/log.hpp"

namespace morvane::http {

namespace {

// A worker makes long answers beside the event loops. As a batch thread it never takes the
// core from a running loop when it wakes (a plain thread can, and then holds the loop back for
// a whole time slice), and with a higher nice value the kernel gives a contended core to the
// loops first; on cores to spare it runs as fast as before. Only lowering a priority, which
// needs no privilege; a failure leaves the worker as it was.
void yieldToLoops(int nice) {
  sched_param param{};
  int err = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  if (err == 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) return;
  if (err == 0) err = errno;
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    log::Warn("Workers keep the priority of the event loops", {{"error", std::strerror(err)}});
}

}  // namespace

WorkPool::WorkPool(unsigned threads, size_t queueLimit) : limit_(queueLimit) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0) nice = 0;
  nice = std::min(nice + kNiceAbove, 19);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, nice] {
      yieldToLoops(nice);
      run();
    });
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
