#include "server/version.hpp"

namespace morvane {

// Defined in the file that the build generates.
namespace build {
extern const char kVersion[];
extern const char kCommit[];
}  // namespace build

std::string_view Version() {
  return build::kVersion;
}
std::string_view BuildCommit() {
  return build::kCommit;
}

std::string VersionText() {
  return "morvane " + std::string(Version()) + " (commit " + std::string(BuildCommit()) + ")\n";
}

}  // namespace morvane
