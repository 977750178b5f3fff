// Bump allocator for the texts of one data set: many small copies in a few large chunks, all
// released at once with the set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace morvane {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  char* Allocate(size_t n);
  std::string_view Copy(std::string_view s);
  // One shared copy per distinct text: attribute keys repeat in every object.
  std::string_view Intern(std::string_view s);
  size_t BytesUsed() const { return used_; }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::unordered_set<std::string_view> interned_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t used_ = 0;
};

// Contiguous runs of T, many to a chunk, all released at once: the per-object lists of a data
// set without a heap block (and its header and slack) each.
template <typename T>
class Slab {
 public:
  Slab() = default;
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  Slab(Slab&&) = default;
  Slab& operator=(Slab&&) = default;

  // A copy of `items`, which stays where it is until the slab goes.
  std::span<T> Copy(std::span<const T> items) {
    const size_t n = items.size();
    if (n == 0) return {};
    T* at;
    if (n > kChunk / 4) {
      chunks_.push_back(std::make_unique<T[]>(n));
      at = chunks_.back().get();
    } else {
      if (n > left_) {
        chunks_.push_back(std::make_unique<T[]>(kChunk));
        cur_ = chunks_.back().get();
        left_ = kChunk;
      }
      at = cur_;
      cur_ += n;
      left_ -= n;
    }
    std::copy(items.begin(), items.end(), at);
    stored_ += n;
    return {at, n};
  }

  // The items copied in so far.
  size_t ItemsStored() const { return stored_; }

 private:
  static constexpr size_t kChunk = (256 << 10) / sizeof(T);
  std::vector<std::unique_ptr<T[]>> chunks_;
  T* cur_ = nullptr;
  size_t left_ = 0;
  size_t stored_ = 0;
};

}  // namespace morvane
