// Work spread over a few threads: a load reads and decorates its types side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

namespace morvane {

// Calls f(0) ... f(count - 1), spread over up to eight threads; returns when all have
// returned.
void RunSideBySide(size_t count, const std::function<void(size_t)>& f);
// How many threads RunSideBySide spreads work over at most.
size_t SideBySideThreads();

// Sorts [first, last) by `less`, which must order every element apart from every other (the
// result is then the one std::sort gives): parts sorted side by side, then merged in pairs.
template <typename It, typename Less>
void SortSideBySide(It first, It last, Less less) {
  const size_t n = static_cast<size_t>(std::distance(first, last));
  // Below a few thousand elements the threads cost more than they save.
  const size_t parts = std::min(SideBySideThreads(), n / 8192 + 1);
  if (parts <= 1) return std::sort(first, last, less);
  std::vector<size_t> bounds(parts + 1);
  for (size_t i = 0; i <= parts; ++i) bounds[i] = n * i / parts;
  auto at = [&](size_t part) { return first + static_cast<std::ptrdiff_t>(bounds[part]); };
  RunSideBySide(parts, [&](size_t i) { std::sort(at(i), at(i + 1), less); });
  for (size_t width = 1; width < parts; width *= 2) {
    std::vector<size_t> left;
    for (size_t i = 0; i + width < parts; i += 2 * width) left.push_back(i);
    RunSideBySide(left.size(), [&](size_t k) {
      const size_t i = left[k];
      std::inplace_merge(at(i), at(i + width), at(std::min(i + 2 * width, parts)), less);
    });
  }
}

}  // namespace morvane
