// ROA prefix filter lists (filter.txt, filter6.txt): which address space may appear in the ROA
// set and with which prefix lengths. One rule per line: number, action, prefix, minimum and
// maximum length; "#" starts a comment anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cidr.hpp"
#include "platform/json.hpp"

namespace morvane {

struct ROAFilter {
  uint64_t Number = 0;  // a negative number wraps around and sorts last
  std::string Action;   // only "deny" forbids
  std::string Prefix;   // as written, host bits included
  uint8_t MinLen = 0;
  uint8_t MaxLen = 0;
  IPNet Network;       // Prefix parsed, host bits cleared
  uint8_t IPType = 4;  // family of the file the rule came from
};

// The longest line a filter list may hold, line feed included.
inline constexpr size_t kFilterLineLimit = 65536;

// The first five white-space separated fields before any "#"; none for fewer than five.
std::optional<std::array<std::string_view, 5>> FilterLineFields(std::string_view line);

// A decimal integer with an optional sign, within the signed 64-bit range.
std::optional<int64_t> ParseFilterNumber(std::string_view text, std::string* error);

// One line of the file at `path` turned into a rule, logging every problem: none for short
// lines and for prefixes that do not parse; numbers that do not parse become 0.
std::optional<ROAFilter> ParseFilterLine(std::string_view line, std::string_view path,
                                         uint8_t iptype);

// The rules of one file's text in file order, or none (with `error` set) when a line is longer
// than the limit.
std::optional<std::vector<ROAFilter>> ParseFilterText(std::string_view text, std::string_view path,
                                                      uint8_t iptype, std::string* error);

// Appends the rules of one filter list's text, sorted by number, to `rules`: what loadFilter
// does with the file's bytes. False, `rules` unchanged, when ParseFilterText fails.
bool AddFilterRules(std::string_view text, std::string_view path, uint8_t iptype,
                    std::vector<ROAFilter>& rules, std::string* error);

// Appends the rules of the filter list at `path`, sorted by number, to `rules`; false (logged)
// when the file cannot be read, in which case `rules` is unchanged. With a `root` (a real
// path), a file that resolves to a place outside it, or whose directory does, is not read.
bool loadFilter(const std::string& path, uint8_t iptype, std::vector<ROAFilter>& rules,
                const std::string& root = "");

// The first rule of `rules` whose network contains `ip`; none (logged) when there is none.
const ROAFilter* MatchFilter(const std::vector<ROAFilter>& rules, const IPAddr& ip);

// One rule as the filter lists write it: nr, action, prefix, minlen, maxlen.
void AppendFilterRule(json::Writer& w, const ROAFilter& f);

}  // namespace morvane
