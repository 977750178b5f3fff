// The scripted history of tests/fixtures/history for the history tests, and what git itself
// says of it, read with other git commands than the index uses.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace morvane::test {

// The standard output of a shell command line (set-up and reference only).
inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Makes `dir` the fixture's working copy.
inline void MakeHistory(const std::string& dir) {
  if (Shell("'" + FixturePath("history") + "/make_history.sh' '" + dir + "'") != 0)
    throw std::runtime_error("cannot make the history fixture in " + dir);
}

inline std::string Git(const std::string& dir, const std::string& args) {
  return Trimmed(Capture("git -C '" + dir + "' " + args));
}

// For every object file (its path below data/) the first-parent commits that changed it,
// newest first, with git's status letter: from "git log --name-status".
inline std::map<std::string, std::vector<std::pair<std::string, char>>> GitVersions(
    const std::string& dir, const std::string& rev = "HEAD") {
  std::map<std::string, std::vector<std::pair<std::string, char>>> out;
  std::string text = Capture("git -C '" + dir +
                             "' log --first-parent --diff-merges=first-parent --no-renames "
                             "--format=@%H --name-status " +
                             rev + " -- data");
  std::string commit;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (line.empty()) continue;
    if (line[0] == '@') {
      commit = line.substr(1);
      continue;
    }
    size_t tab = line.find('\t');
    std::string path = line.substr(tab + 1).substr(5);  // without "data/"
    // Filter lists, and what the loader does not read as an object: deeper files, hidden ones.
    size_t slash = path.find('/');
    if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos ||
        path[slash + 1] == '.')
      continue;
    out[path].emplace_back(commit, line[0]);
  }
  return out;
}

}  // namespace morvane::test
