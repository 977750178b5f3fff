#include "platform/fs.hpp"

#include <cstdlib>
#include <utility>

namespace morvane {

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  std::free(real);
  return out;
}

bool InsideRoot(const std::string& path, const std::string& root, std::string& resolved) {
  std::string real = RealPath(path);
  if (real.empty()) return true;
  resolved = std::move(real);
  if (root == "/") return true;
  return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
         resolved[root.size()] == '/';
}

}  // namespace morvane
