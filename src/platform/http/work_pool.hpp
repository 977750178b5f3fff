// A bounded pool of worker threads for answers that may take long (queries over the whole
// registry), so that the event loops only parse, route and write. The workers run below the
// loops' priority, so that a core that both want goes to the loop and its quick answers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::http {

class WorkPool {
 public:
  // `threads` workers; at most `queueLimit` jobs wait beside the ones running.
  WorkPool(unsigned threads, size_t queueLimit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false when the queue is full or the pool has stopped.
  bool TrySubmit(std::function<void()> job);
  // Queues a further step of work already taken on, whatever the queue holds; false only when
  // the pool has stopped.
  bool Submit(std::function<void()> job);
  // Queues the freeing of what `job` holds (large answers whose release would hold up a loop):
  // taken before other work, and never counted against the queue's limit. When the pool has
  // stopped, `job` is dropped here, on the caller's thread.
  void Release(std::function<void()> job);
  // Runs the jobs already running to their end, drops the queued ones (their captured state
  // is released on this thread) and joins the workers.
  void Stop();

  // Defaults tied to the machine: a worker per core, and eight waiting jobs per worker.
  static unsigned DefaultThreads();
  static size_t DefaultQueueLimit(unsigned threads) { return 8 * static_cast<size_t>(threads); }
  // How far a worker's nice value lies above that of the thread that made the pool.
  static constexpr int kNiceAbove = 5;

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> releases_;
  size_t limit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace morvane::http
