#include "platform/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace morvane {

size_t SideBySideThreads() {
  // Past eight threads a load gets little faster, while each thread brings its own malloc
  // arena, whose slack stays resident beside the registry.
  return std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
}

void RunSideBySide(size_t count, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) f(i);
  };
  size_t threads = std::min(count, SideBySideThreads());
  std::vector<std::thread> helpers;
  try {
    for (size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers, or none: the work is the same, only slower.
  }
  work();
  for (auto& t : helpers) t.join();
}

}  // namespace morvane
