#include "platform/arena.hpp"

#include <cstring>

namespace morvane {

namespace {

// Large enough that a load of a million objects needs under a thousand chunks, small enough
// that the part-filled last chunk of each type's arena wastes little; texts longer than a
// quarter of it get a chunk of their own.
constexpr size_t kChunkSize = 256 << 10;

}  // namespace

char* Arena::Allocate(size_t n) {
  if (n == 0) return cur_;
  used_ += n;
  if (n > kChunkSize / 4) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    return chunks_.back().get();
  }
  if (n > left_) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    cur_ = chunks_.back().get();
    left_ = kChunkSize;
  }
  char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::string_view Arena::Intern(std::string_view s) {
  auto it = interned_.find(s);
  if (it != interned_.end()) return *it;
  std::string_view copy = Copy(s);
  interned_.insert(copy);
  return copy;
}

}  // namespace morvane
