/*
 * Computes a commit's serial from its history: git lists the committer times along the
 * first-parent line, CommitSerial reads them into numbers and turns them oldest first, and
 * SerialAlong folds them into one serial. The fold needs that order, since each serial builds on
 * the one before.
 */
#include "dnsserver/serial.hpp"

#include <algorithm>

#include "platform/process.hpp"

namespace morvane::dnsserver {

// Times 100, 100, 90 give 100, 101, 102: a time counts only when it is beyond the last serial plus
// one. The first serial is at least 1, and times below zero count as 0.
uint32_t SerialAlong(const std::vector<int64_t>& times) {
  uint64_t serial = 0;
  bool first = true;
  for (int64_t t : times) {
    const uint64_t time = t > 0 ? static_cast<uint64_t>(t) : 0;
    serial = first ? std::max<uint64_t>(time, 1) : std::max(time, serial + 1);
    first = false;
  }
  return first ? 1 : static_cast<uint32_t>(serial);
}

std::optional<uint32_t> CommitSerial(const std::string& gitPath, const std::string& dir,
                                     const std::string& commit, std::string& error) {
  ProcessLimits limits;
  limits.maxErr = 4096;
  limits.timeout = std::chrono::minutes(1);
  auto r =
      RunProcess(gitPath, {"log", "--first-parent", "--format=%ct", commit, "--"}, dir, limits);
  if (!r.ok) {
    // Only the first line of git's error output is kept, so the message stays on one line.
    error = r.error + (r.err.empty() ? "" : ": " + r.err.substr(0, r.err.find('\n')));
    return std::nullopt;
  }
  // Newest first as git prints them.
  std::vector<int64_t> times;
  // A present-day time is ten digits and a newline, hence 11 bytes a line.
  times.reserve(r.out.size() / 11 + 1);
  int64_t v = 0;
  bool digits = false;
  for (char c : r.out) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      digits = true;
    } else if (c == '\n' && digits) {
      times.push_back(v);
      v = 0;
      digits = false;
    }
  }
  // The last line may come without a newline.
  if (digits) times.push_back(v);
  if (times.empty()) {
    error = "no commits";
    return std::nullopt;
  }
  std::reverse(times.begin(), times.end());
  return SerialAlong(times);
}

}  // namespace morvane::dnsserver
