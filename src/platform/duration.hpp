// Durations as operators write them: an optionally signed sequence of decimal numbers with
// optional fractions and unit suffixes (ns, us, µs, ms, s, m, h), such as 90m, 1h30m, 1.5h, -1h
// or a bare 0; and the canonical text form used in log fields (5m0s, 1h0m0s, 1.5s, 0s).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// On failure returns none and sets `error` to a message naming the text.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, std::string* error);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace morvane
