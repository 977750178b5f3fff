// Running an external program (git) directly, without a shell: an argument list, a working
// directory, empty standard input, standard output and standard error captured apart, the
// environment inherited, and a wait for its end.
#pragma once

#include <string>
#include <vector>

namespace morvane {

struct ProcessResult {
  bool ok = false;    // started, and exited with status 0
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
  std::string error;  // when not ok: "exit status 128", "signal: killed", or why it did not start
};

// Runs `program` with `args` (the words after the program name) in the directory `dir`, and
// waits for it to end. There is no time limit and no search of PATH: a relative `program`
// names a file below the caller's working directory (not below `dir`), the same file that a
// check of its existence finds. The program holds no descriptor of ours beyond its three
// standard streams, and starts with no signal blocked.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir);

}  // namespace morvane
