// A git command kept running while its output is read piece by piece (a long history log, a
// "cat-file --batch" that answers one request after another): started directly, without a
// shell, in the working copy, with standard error kept apart and bounded, and every read and
// write bounded in time, so that a hanging git cannot hold its reader for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class GitProcess {
 public:
  GitProcess() = default;
  ~GitProcess();  // kills the command if it still runs, and waits for it
  GitProcess(const GitProcess&) = delete;
  GitProcess& operator=(const GitProcess&) = delete;

  // Starts `git` with `args` in `dir`. Standard input is the null device unless `withInput`,
  // then a pipe that Write feeds. False, with Error() saying why, when it cannot start.
  bool Start(const std::string& git, const std::vector<std::string>& args, const std::string& dir,
             bool withInput = false);
  bool Running() const { return pid_ > 0; }

  // Appends what standard output holds next (at most `max` bytes) to `out`, waiting up to
  // `timeout`; 0 at the end of the output, -1 on a time-out or a read error.
  ssize_t Read(std::string& out, size_t max, std::chrono::milliseconds timeout);
  // Writes all of `bytes` to standard input; false on a time-out or when the command is gone.
  bool Write(std::string_view bytes, std::chrono::milliseconds timeout);

  // Ends the command (SIGKILL when it still runs) and waits for it. Returns true when it had
  // exited by itself with status 0; Error() then says nothing, otherwise how it ended.
  bool Finish();
  // Waits for the end of a command whose output has been read to its end.
  bool Wait();
  const std::string& Error() const { return error_; }

 private:
  void drainErr();
  bool reap(bool kill);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string stderr_;  // the first few kilobytes git wrote there
  std::string error_;
};

}  // namespace morvane
