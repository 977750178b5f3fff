// Counts of client connections for the metrics: one member of each connection adds itself on
// construction and takes itself off on destruction. Relaxed atomics: a connection opens and
// closes once, and the readers only want a recent figure.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvane::http {

class ConnectionCount {
 public:
  ConnectionCount() {
    open_.fetch_add(1, std::memory_order_relaxed);
    accepted_.fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionCount() { open_.fetch_sub(1, std::memory_order_relaxed); }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

  static int64_t Open() { return open_.load(std::memory_order_relaxed); }
  static uint64_t Accepted() { return accepted_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<int64_t> open_{0};
  static inline std::atomic<uint64_t> accepted_{0};
};

}  // namespace morvane::http
