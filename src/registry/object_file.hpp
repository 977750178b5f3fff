// The object file reader: key lines with the value at column 20, continuation lines and "+"
// lines, read with one read per file and parsed without a copy per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arena.hpp"
#include "registry/registry.hpp"

namespace morvane {

// The finding of an object file that could not be read.
inline constexpr std::string_view kUnreadableFileReason = "Failed to read attributes from file";

// Reads one object file: its attributes in file order, texts stored in `arena`. A file that
// cannot be opened is logged and gives no attributes. With a `digest`, sets it to the
// HashBytes of the bytes read (left as it is when the file cannot be opened).
std::vector<RegAttribute> loadAttributes(const std::string& path, Arena& arena,
                                         uint64_t* digest = nullptr);
// The attributes of the object file bytes `bytes`; `path` names the file in log entries.
// Without `logShortLines` a short line is dropped without an entry: for versions of a file
// read from the history on request, whose faults the load has logged when they were current.
std::vector<RegAttribute> parseAttributes(std::string_view bytes, std::string_view path,
                                          Arena& arena, bool logShortLines = true);
// Logs "Failed to read attributes from file" for `path`; at most the first entries of a load
// are written (platform/log.hpp).
void LogUnreadableFile(std::string_view path, std::string_view error);

}  // namespace morvane
