/*
 * Runs a git command as a child process, with its output on a pipe, its errors on a second pipe
 * and, if asked, its input on a socket. Start opens the descriptors and launches the command, Read
 * and Write then move bytes under a deadline, and Wait or Finish collects the exit status. The
 * first failure is kept in error_, which decides the result even when the command itself exits
 * with 0. One object can run several commands in turn, since Start ends the one before.
 */
#include "history/git_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"

namespace morvane {

namespace {

// Enough of what git says on standard error to name the fault in a log entry.
constexpr size_t kMaxStderr = 4096;

// Leaves -1 behind, which the other methods read as closed, so closing twice does no harm.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Clamped at 0 because poll takes a negative timeout as waiting without end.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

GitProcess::~GitProcess() {
  Finish();
}

bool GitProcess::Start(const std::string& git, const std::vector<std::string>& args,
                       const std::string& dir, bool withInput) {
  // Must come before the clearing below, as ending the earlier command may itself set error_.
  Finish();
  error_.clear();
  stderr_.clear();
  int outPipe[2], errPipe[2], inPair[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return false;
  }
  // Standard input is a socket, so that a write to a command that has gone fails with an error
  // (MSG_NOSIGNAL) instead of a SIGPIPE that would end the server.
  if (withInput && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) {
    error_ = std::string("socketpair: ") + std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return false;
  }
  pid_t pid = -1;
  std::string failed = StartProcess(
      git, args, dir, {.in = withInput ? inPair[1] : -1, .out = outPipe[1], .err = errPipe[1]},
      false, pid);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's copies of the child's ends have to go, or Read would never see the end of the
  // output.
  if (withInput) ::close(inPair[1]);
  if (!failed.empty()) {
    error_ = failed;
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (withInput) ::close(inPair[0]);
    return false;
  }
  pid_ = pid;
  out_ = outPipe[0];
  err_ = errPipe[0];
  fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
  in_ = withInput ? inPair[0] : -1;
  return true;
}

void GitProcess::drainErr() {
  char buf[4096];
  ssize_t n = ::read(err_, buf, sizeof buf);
  if (n <= 0) {
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) closeFd(err_);
    return;
  }
  // With 4000 bytes held and 500 read, 96 are kept. The rest is still taken off the pipe, so that
  // git does not block on a full one.
  size_t keep = std::min(static_cast<size_t>(n), kMaxStderr - std::min(kMaxStderr, stderr_.size()));
  stderr_.append(buf, keep);
}

ssize_t GitProcess::Read(std::string& out, size_t max, std::chrono::milliseconds timeout) {
  if (out_ < 0) return 0;
  // Fixed once for the whole call, so messages on standard error do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int rc = ::poll(fds, err_ >= 0 ? 2 : 1, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      error_ = rc == 0 ? "git gave no output in time" : std::strerror(errno);
      return -1;
    }
    if (err_ >= 0 && fds[1].revents != 0) drainErr();
    if (fds[0].revents == 0) continue;
    size_t at = out.size();
    out.resize(at + max);
    ssize_t n = ::read(out_, out.data() + at, max);
    out.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::strerror(errno);
      return -1;
    }
    // A closed out_ makes later calls return 0 and tells Finish that the command need not be
    // killed.
    if (n == 0) closeFd(out_);
    return n;
  }
}

bool GitProcess::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    pollfd fd{in_, POLLOUT, 0};
    int rc = ::poll(&fd, 1, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      error_ = rc == 0 ? "git took no input in time" : std::strerror(errno);
      return false;
    }
    ssize_t n = ::send(in_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool GitProcess::reap(bool kill) {
  if (pid_ <= 0) return error_.empty();
  // Gives a command that reads its input to the end the chance to exit before the wait below.
  closeFd(in_);
  if (kill) ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // What git wrote to standard error is in the pipe by now; a descendant that kept it open
  // cannot hold us here, the descriptor does not block.
  for (int i = 0; i < 8 && err_ >= 0; ++i) drainErr();
  closeFd(err_);
  closeFd(out_);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // An earlier error, such as a timeout in Read, is kept over the exit status. Otherwise status
  // 128 with "fatal: x" on standard error becomes "exit status 128: fatal: x".
  if (!ok && error_.empty()) {
    error_ = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status));
    while (!stderr_.empty() && (stderr_.back() == '\n' || stderr_.back() == '\r'))
      stderr_.pop_back();
    if (!stderr_.empty()) error_ += ": " + stderr_;
  }
  return ok && error_.empty();
}

// Read the output to its end first: out_ stays open during the wait, so a command blocked on a
// full pipe would never exit.
bool GitProcess::Wait() {
  return reap(false);
}

bool GitProcess::Finish() {
  if (pid_ <= 0) return error_.empty();
  // A command that has closed its output has exited or is about to; one that has not is cut.
  return reap(out_ >= 0);
}

}  // namespace morvane
