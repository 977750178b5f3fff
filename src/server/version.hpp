// The program's version (one place: the build's project version) and the commit it was built
// from, as --version, /api/status and /api/metrics show them.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

// "0.1.0".
std::string_view Version();
// The full commit hash of the source tree, with "-dirty" when it had changes not committed, or
// "unknown" when it was not built from a git checkout.
std::string_view BuildCommit();
// "morvane 0.1.0 (commit <hash>)" and a line feed: what --version prints.
std::string VersionText();

}  // namespace morvane
