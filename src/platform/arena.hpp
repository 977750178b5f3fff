// Bump allocator for the texts of one data set: many small copies in a few large chunks, all
// released at once with the set.
#pragma once

#include <cstddef>
#include <memory>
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

}  // namespace morvane
