// Test helpers: temporary directories, log capture, fixture registries as git repositories and
// the real binary as a child process; the loopback clients are in loopback.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"

namespace morvane::test {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/rel, creating parent directories.
  void Write(const std::string& rel, std::string_view content) const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);

// Runs a shell command line (test set-up only: git, cp); returns its exit status.
int Shell(const std::string& cmd);

// Waits until the process `pid` (not necessarily our child) has ended; a zombie that nobody
// reaps, as in a container without an init, counts as ended. False after `timeout`.
bool ProcessEnded(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Checks `done` every few milliseconds until it holds (true) or `timeout` has passed (false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The command line (for Shell) of git in `repo` with the tests' identity, then `args`.
std::string GitIn(const std::string& repo, const std::string& args);

// Copies the fixture registry tests/fixtures/<name> (its data/ directory) into a new git
// repository at `dir` with one commit; returns the commit hash.
std::string MakeGitRegistry(const std::string& fixture, const std::string& dir);
// Makes the directory `dir`, which holds a registry's data/, a git repository with one commit;
// returns the commit hash.
std::string CommitRegistry(const std::string& dir);
std::string FixturePath(const std::string& name);

// One parsed log line: level, msg, time and the fields.
struct LogEntry {
  std::map<std::string, std::string> fields;  // time, level, msg and every field, unquoted
  std::string raw;
  std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};
// Parses one key=value line; quoted values are unescaped.
LogEntry ParseLogLine(std::string_view line);

// Captures the process-wide logger's output while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogEntry> Entries() const;
  // Entries with this msg.
  std::vector<LogEntry> Find(const std::string& msg) const;
  std::string Text() const;
  void Clear();
};

// Checks (as test expectations) that GET `target` answers 200 with an ETag and Vary:
// Accept-Encoding, 304 without a body to If-None-Match of that tag, and the same bytes as gzip
// with the same tag to a client that takes only gzip. Returns the tag.
std::string ExpectValidatorsAndGzip(int port, const std::string& target);

// The real binary as a child process, with standard error (and standard output) captured.
class ServerProcess {
 public:
  // Starts MORVANE_BINARY with `args` in the working directory `cwd` (empty: the current one).
  ServerProcess(std::vector<std::string> args, std::string cwd = "");
  ~ServerProcess();  // kills the child (SIGKILL) if it still runs

  // Waits until a log line with this msg appears on standard error; false on time-out or
  // when the process ended first.
  bool WaitForLog(const std::string& msg,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the server answers on `port`; false on time-out.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the process listens (a server started on port 0) and returns the port it
  // bound; 0 when it ended or the time ran out first.
  int WaitForListening(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // Waits for the exit; returns the exit status, 128+signal for a signal, -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running();

  std::string Stderr();  // everything captured so far
  std::string Stdout();
  std::vector<LogEntry> Log();  // standard error parsed as log lines
  int pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds wait);
  int pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string err_;
  std::string out_;
};

// Starts morvane on a fixture: a git registry made from tests/fixtures/<fixture>, a free
// loopback port, --StaticRoot as given (empty disables), plus `extra` arguments; waits until
// the port answers.
struct RunningServer {
  TempDir dir;
  std::string regDir;
  std::string commit;
  int port = 0;
  std::unique_ptr<ServerProcess> proc;
};
std::unique_ptr<RunningServer> StartServer(const std::string& fixture,
                                           std::vector<std::string> extra = {},
                                           const std::string& staticRoot = "");

// The plain bytes of a gzip stream (one or more members), read with zlib's inflate; none when
// the stream is damaged, incomplete or followed by anything else.
std::optional<std::string> Gunzip(std::string_view compressed);

}  // namespace morvane::test
