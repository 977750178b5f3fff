#include "platform/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace morvane {

void RunSideBySide(size_t count, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) f(i);
  };
  // Past eight threads a load gets little faster, while each thread brings its own malloc
  // arena, whose slack stays resident beside the registry.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t threads = std::min<size_t>({count, cores, 8});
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
