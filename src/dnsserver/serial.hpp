// The zone's serial, derived from the commit so that every replica at one commit has the same
// serial and the serial grows with every commit along the branch: along the first-parent line
// from the oldest commit, serial(c) = max(committer time of c, serial(first parent) + 1).
// Committer times are seconds since 1970, so serials read as dates and stay below 2^32 until
// 2106; a clock that went back, or several commits in one second, still give a larger serial.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::dnsserver {

// The serial of the last commit of a first-parent line whose committer times, oldest first,
// are `times`; 1 for an empty line.
uint32_t SerialAlong(const std::vector<int64_t>& times);

// The serial of `commit` in the working copy `dir`, from "git log --first-parent
// --format=%ct"; none when git fails. A shallow clone's line starts at its oldest commit.
std::optional<uint32_t> CommitSerial(const std::string& gitPath, const std::string& dir,
                                     const std::string& commit, std::string& error);

}  // namespace morvane::dnsserver
