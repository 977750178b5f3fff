/*
 * Parses single query lines of the whois service without looking anything up. CheckLine is meant
 * to run first, on a line without its line end; ParseRipe then splits the line into flags and a
 * search key, while ParseIrr only separates the command letter from its argument and leaves
 * judging both to the code that answers. Type and attribute names come out in lower case and
 * sources in upper case, which later exact comparisons depend on.
 */
#include "whois/query.hpp"

#include <algorithm>

namespace morvane::whois {

namespace {

// The words are views into `line`, which must outlive them. Runs of blanks and tabs count as one
// separator.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Splits at commas, sets the case of ASCII letters and drops empty items: "Route,,route6" in lower
// case gives route and route6. Text made of commas alone gives an empty list.
std::vector<std::string> list(std::string_view text, bool upper) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item(text.substr(i, comma - i));
    for (char& c : item) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (!item.empty()) out.push_back(std::move(item));
    i = comma + 1;
  }
  return out;
}

// A letter listed here swallows the rest of its word or the next word. The argument of V is read
// and then ignored.
bool takesArgument(char f) {
  return f == 'T' || f == 'i' || f == 's' || f == 'q' || f == 'V';
}

std::optional<AddressScope> scopeOf(char f) {
  switch (f) {
    case 'x':
      return AddressScope::Exact;
    case 'l':
      return AddressScope::OneLess;
    case 'L':
      return AddressScope::AllLess;
    case 'm':
      return AddressScope::OneMore;
    case 'M':
      return AddressScope::AllMore;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, pass; as negative
// values they would count as control characters.
std::optional<QueryError> CheckLine(std::string_view line) {
  for (unsigned char c : line)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return QueryError{108, "bad character in input"};
  return std::nullopt;
}

namespace {

// A version number: 1 to 999999.
bool versionNumber(std::string_view s, int& out) {
  // Six digits at most also keep the sum below within an int. `out` is meaningful only when the
  // result is true, as a failure may leave part of a number in it.
  if (s.empty() || s.size() > 6) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out > 0;
}

// The long flags of the version queries; `arg` is the word after the flag.
std::optional<QueryError> versionFlag(std::string_view flag, std::string_view arg, bool& tookArg,
                                      RipeQuery& q) {
  tookArg = false;
  // A query takes one version flag only, even if the same one is repeated.
  if (q.versions != VersionQuery::None)
    return QueryError{109, "invalid combination of flags passed"};
  if (flag == "--list-versions") {
    q.versions = VersionQuery::List;
    return std::nullopt;
  }
  // From here on the flag needs its argument. --list-versions returned before this, so the word
  // after it is left to be read as a flag or the search key.
  tookArg = true;
  size_t colon = arg.find(':');
  if (flag == "--show-version" && versionNumber(arg, q.version)) {
    q.versions = VersionQuery::Show;
    return std::nullopt;
  }
  // "3:5" sets version to 3 and versionTo to 5; both sides must be valid numbers.
  if (flag == "--diff-versions" && colon != std::string_view::npos &&
      versionNumber(arg.substr(0, colon), q.version) &&
      versionNumber(arg.substr(colon + 1), q.versionTo)) {
    q.versions = VersionQuery::Diff;
    return std::nullopt;
  }
  return QueryError{
      111, "invalid option supplied: " + std::string(flag) + " needs " +
               (flag == "--show-version" ? "a version number" : "two version numbers N:M")};
}

}  // namespace

std::variant<RipeQuery, QueryError> ParseRipe(std::string_view line) {
  RipeQuery q;
  auto w = words(line);
  std::vector<std::string_view> search;
  for (size_t i = 0; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (word.size() < 2 || word[0] != '-' || !search.empty()) {
      search.push_back(word);
      continue;
    }
    // Must come before the loop over letters, which would refuse the second dash as an unknown
    // option.
    if (word == "--list-versions" || word == "--show-version" || word == "--diff-versions") {
      bool tookArg = false;
      std::string_view arg = i + 1 < w.size() ? w[i + 1] : std::string_view();
      if (auto err = versionFlag(word, arg, tookArg, q)) return *err;
      if (tookArg) ++i;
      continue;
    }
    // Flags without an argument may be run together ("-rB"); one that takes an argument
    // takes the rest of the word or the next word.
    for (size_t j = 1; j < word.size(); ++j) {
      char f = word[j];
      if (takesArgument(f)) {
        std::string_view arg = word.substr(j + 1);
        // "-Troute" and "-T route" mean the same; in the second form the next word is consumed
        // here.
        if (arg.empty()) {
          if (i + 1 >= w.size())
            return QueryError{
                111, "invalid option supplied: -" + std::string(1, f) + " needs an argument"};
          arg = w[++i];
        }
        if (f == 'T') {
          // Repeated flags add up: "-T route -T route6" asks for both types.
          auto t = list(arg, false);
          q.types.insert(q.types.end(), t.begin(), t.end());
        } else if (f == 'i') {
          auto t = list(arg, false);
          q.inverse.insert(q.inverse.end(), t.begin(), t.end());
        } else if (f == 's') {
          auto t = list(arg, true);
          q.sources.insert(q.sources.end(), t.begin(), t.end());
        } else if (f == 'q') {
          q.info = list(arg, false).empty() ? std::string() : list(arg, false).front();
        }
        break;
      }
      if (auto s = scopeOf(f)) {
        // Repeating a scope is accepted, but two different ones, as in "-x -L", are an error.
        if (q.scope && *q.scope != *s)
          return QueryError{109, "invalid combination of flags passed"};
        q.scope = s;
      } else if (f == 'k') {
        q.keepAlive = true;
      } else if (f == 'a') {
        q.allSources = true;
      } else if (f == 'r' || f == 'B' || f == 'G' || f == 'b') {
        // No recursive contact look-up, no filtering, no grouping: this service does none.
      } else {
        return QueryError{111, "invalid option supplied: -" + std::string(1, f)};
      }
    }
  }
  // The words are joined by single blanks, whatever stood between them, which is the form isRange
  // looks for around a dash.
  for (size_t i = 0; i < search.size(); ++i) {
    if (i > 0) q.search += ' ';
    q.search += search[i];
  }
  if (!q.info.empty() && q.info != "version" && q.info != "sources" && q.info != "types")
    return QueryError{111, "invalid option supplied: -q " + q.info};
  return q;
}

// Never fails: "!gAS64500" gives the command g and the argument AS64500, and a line shorter than
// two characters gives a default query, which AnswerIrr must be able to refuse.
IrrQuery ParseIrr(std::string_view line) {
  IrrQuery q;
  if (line.size() < 2) return q;
  q.command = line[1];
  q.arg = std::string(line.substr(2));
  while (!q.arg.empty() && (q.arg.back() == ' ' || q.arg.back() == '\t')) q.arg.pop_back();
  size_t lead = q.arg.find_first_not_of(" \t");
  q.arg.erase(0, lead == std::string::npos ? q.arg.size() : lead);
  return q;
}

// Judges by the syntax alone, before any look-up: inverse queries, scopes other than exact and
// recursive set expansion count as long. A line that ParseRipe refuses does not, since its answer
// is just an error.
bool MayRunLong(std::string_view line) {
  if (!line.empty() && line[0] == '!') {
    return line.size() > 1 && (line[1] == 'o' || line[1] == 'a' || line[1] == 'r' ||
                               (line[1] == 'i' && line.ends_with(",1")));
  }
  auto parsed = ParseRipe(line);
  const auto* ripe = std::get_if<RipeQuery>(&parsed);
  // Showing and comparing versions reads them from git.
  return ripe && (!ripe->inverse.empty() || (ripe->scope && *ripe->scope != AddressScope::Exact) ||
                  ripe->versions == VersionQuery::Show || ripe->versions == VersionQuery::Diff);
}

}  // namespace morvane::whois
