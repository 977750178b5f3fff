// Running an external program (git) directly, without a shell: an argument list, a working
// directory, empty standard input, standard output and standard error captured apart, the
// environment inherited, and a wait for its end; optionally with bounded captures and a time
// limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace morvane {

// What a run may take, and what it is given beyond the inherited environment. The defaults are
// no bounds at all and nothing added.
struct ProcessLimits {
  // Bytes kept of each stream; the rest is still read, so the program never blocks on a full
  // pipe, and dropped, so an endless output cannot grow our memory.
  size_t maxOut = static_cast<size_t>(-1);
  size_t maxErr = static_cast<size_t>(-1);
  // Zero: none. Otherwise the program runs in a process group of its own, and once it has run
  // this long the whole group gets SIGTERM, and SIGKILL when it still holds its output after
  // `grace`.
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds grace = std::chrono::seconds(2);
  // "NAME=value" entries that replace the inherited ones of the same names, or are added.
  std::vector<std::string> env = {};
};

struct ProcessResult {
  bool ok = false;        // started, exited with status 0, and in time
  std::string out;        // what was written to standard output, up to maxOut bytes
  std::string err;        // what was written to standard error, up to maxErr bytes
  std::string error;      // when not ok: "exit status 128", "signal: killed", "timed out after 5s",
                          // or why it did not start
  size_t outDropped = 0;  // bytes of standard output beyond maxOut
  size_t errDropped = 0;
  bool timedOut = false;
};

// Runs `program` with `args` (the words after the program name) in the directory `dir`, and
// waits for it to end, within `limits`. There is no search of PATH: a relative `program`
// names a file below the caller's working directory (not below `dir`), the same file that a
// check of its existence finds. The program holds no descriptor of ours beyond its three
// standard streams, and starts with no signal blocked.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, const ProcessLimits& limits = {});

// The descriptors a program started by StartProcess gets as its standard streams; `in` -1
// for the null device.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` as RunProcess does (no shell, no PATH search, the working directory `dir`,
// no descriptor beyond its three streams, no signal blocked, the inherited environment with
// `env` over it; with `ownGroup` in a process group of its own) and does not wait for it.
// Returns why it could not start, or nothing.
std::string StartProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, ChildStreams streams, bool ownGroup, pid_t& pid,
                         const std::vector<std::string>& env = {});

}  // namespace morvane
