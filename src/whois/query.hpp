// Query lines of the whois service in its two dialects: RIPE-style flags and a search text, as
// the whois command-line client sends them, and IRRd-style "!" commands, as route filter
// tools send them. Parsing never throws; a malformed line gives the error to answer with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lookup/engine.hpp"

namespace morvane::whois {

// The version queries of an object's history: --list-versions, --show-version N and
// --diff-versions N:M, versions counted from 1, the oldest.
enum class VersionQuery { None, List, Show, Diff };

struct RipeQuery {
  std::string search;                 // the search text; empty with flags alone
  std::vector<std::string> types;     // -T, lower case
  std::vector<std::string> inverse;   // -i, lower case
  std::vector<std::string> sources;   // -s, upper case
  std::optional<AddressScope> scope;  // -x -l -L -m -M
  std::string info;                   // -q: version, sources or types
  bool keepAlive = false;             // -k
  bool allSources = false;            // -a
  VersionQuery versions = VersionQuery::None;
  int version = 0, versionTo = 0;  // --show-version N; --diff-versions N:M
};

struct IrrQuery {
  char command = 0;  // the letter after "!"; '!' for "!!"
  std::string arg;   // the rest of the line
};

// A RIPE-style error: the code and text of its "%ERROR:code: text" line.
struct QueryError {
  int code = 0;
  std::string text;
};

// The line without its line end (CR LF or LF); bytes other than printable ones, tab and
// those from 0x80 on are an error.
std::optional<QueryError> CheckLine(std::string_view line);

std::variant<RipeQuery, QueryError> ParseRipe(std::string_view line);
// `line` begins with "!".
IrrQuery ParseIrr(std::string_view line);

// Whether the query of `line` (either dialect, without its line end) may take a large part of
// the registry: inverse look-ups, more or less specific objects, a maintainer's objects, and
// set expansions; and showing or comparing versions, which reads them from git. These are
// answered on a worker thread.
bool MayRunLong(std::string_view line);

}  // namespace morvane::whois
