// File-system checks for reading outside input below one directory.
#pragma once

#include <string>

namespace morvane {

// The real path of `path` (links resolved), or empty when it cannot be resolved.
std::string RealPath(const std::string& path);

// Whether `path` resolves to a place strictly below `root` (a real path). A path that does
// not resolve at all counts as inside (opening it reports what is wrong) and leaves `resolved`
// as it was; otherwise `resolved` is set to where it leads.
bool InsideRoot(const std::string& path, const std::string& root, std::string& resolved);

}  // namespace morvane
