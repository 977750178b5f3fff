#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/duration.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace morvane {

namespace {

// The short lower-case names under which administrators know the signals that end commands.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
  }
  std::string name = strsignal(sig);
  for (char& c : name) c = LowerAscii(c);
  return name;
}

// Keeps up to `max` bytes of a stream and counts the rest.
struct Sink {
  std::string& text;
  size_t max;
  size_t& dropped;
  void Take(const char* bytes, size_t n) {
    size_t kept = std::min(n, max - std::min(max, text.size()));
    text.append(bytes, kept);
    dropped += n - kept;
  }
};

// Ends a run that outlives its time limit, in steps: SIGTERM to its process group, SIGKILL
// after the grace, and after one more grace the reader gives up its pipes (a descendant that
// left the group may still hold them). A run without a limit takes no step.
class Watch {
 public:
  using Clock = std::chrono::steady_clock;
  Watch(pid_t group, const ProcessLimits& limits)
      : group_(group), limits_(limits), next_(Clock::now() + limits.timeout) {}
  bool Limited() const { return limits_.timeout.count() > 0; }
  bool TimedOut() const { return stage_ > 0; }
  bool Killed() const { return stage_ > 1; }
  // Takes the step that is due; false once the pipes are to be given up.
  bool Check() {
    if (!Limited() || Clock::now() < next_) return true;
    if (stage_ == 2) return false;
    kill(-group_, stage_ == 0 ? SIGTERM : SIGKILL);
    ++stage_;
    next_ = Clock::now() + limits_.grace;
    return true;
  }
  // How long poll may sleep before the next step falls due, in milliseconds; -1: for ever.
  int PollTimeout() const {
    if (!Limited()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
  }

 private:
  pid_t group_;
  const ProcessLimits& limits_;
  Clock::time_point next_;
  int stage_ = 0;
};

// Reads both pipes to their ends together, so a command that fills one while we wait on the
// other cannot block.
void drain(int outFd, int errFd, Sink out, Sink err, Watch& watch) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  Sink* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0 && watch.Check()) {
    int ready = poll(fds, 2, watch.PollTimeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->Take(buf, static_cast<size_t>(n));
    }
  }
}

// Waits for the program's end; a limited run's steps go on meanwhile, for a program that
// closed its output but ignores SIGTERM.
bool reap(pid_t pid, int& status, Watch& watch) {
  for (;;) {
    pid_t r = waitpid(pid, &status, watch.Limited() && !watch.Killed() ? WNOHANG : 0);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0) {
      poll(nullptr, 0, std::min(watch.PollTimeout(), 10));
      watch.Check();
    }
  }
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
};

std::string startError(const std::string& program, int err) {
  return "start " + program + ": " + std::strerror(err);
}

// The child changes to its working directory before it starts the program.
std::string resolve(const std::string& program, const std::string& dir) {
  if (program.empty() || program[0] == '/' || dir.empty()) return program;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return program;
  return std::string(cwd) + "/" + program;
}

// The inherited environment without the entries `env` names, then `env`.
std::vector<char*> environment(const std::vector<std::string>& env) {
  std::vector<char*> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& mine : env)
      replaced = replaced || (mine.size() > name.size() && mine[name.size()] == '=' &&
                              std::string_view(mine).starts_with(name));
    if (!replaced) out.push_back(*e);
  }
  for (const std::string& mine : env) out.push_back(const_cast<char*>(mine.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string StartProcess(const std::string& programName, const std::vector<std::string>& args,
                         const std::string& dir, ChildStreams streams, bool ownGroup, pid_t& pid,
                         const std::vector<std::string>& env) {
  const std::string program = resolve(programName, dir);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programName.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in >= 0)
    posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The server's sockets are opened without close-on-exec; a copy held by a long-running
  // command would keep connections that the server has closed open for its clients.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The server blocks SIGINT in every thread to take it from a signal set; the command gets
  // the empty mask a program expects, so an interrupt still ends it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> envp;
  if (!env.empty()) envp = environment(env);
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                       env.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? std::string() : startError(program, rc);
}

ProcessResult RunProcess(const std::string& programName, const std::vector<std::string>& args,
                         const std::string& dir, const ProcessLimits& limits) {
  ProcessResult result;
  Pipe out, err;
  if (!out.Open() || !err.Open()) {
    result.error = startError(resolve(programName, dir), errno);
    return result;
  }
  // A group of its own, so that a time limit ends whatever the program started as well (git
  // runs helpers such as ssh and its remote transports); without a limit the program stays
  // in ours, as any command would.
  pid_t pid = -1;
  result.error = StartProcess(programName, args, dir, {.out = out.fd[1], .err = err.fd[1]},
                              limits.timeout.count() > 0, pid, limits.env);
  if (!result.error.empty()) return result;
  // Only the child may hold the write ends, or the reads below would never see their end.
  out.Close(1);
  err.Close(1);
  Watch watch(pid, limits);
  drain(out.fd[0], err.fd[0], {result.out, limits.maxOut, result.outDropped},
        {result.err, limits.maxErr, result.errDropped}, watch);

  int status = 0;
  if (!reap(pid, status, watch)) {
    result.error = "wait: " + std::string(std::strerror(errno));
    return result;
  }
  result.timedOut = watch.TimedOut();
  if (result.timedOut) {
    result.error = "timed out after " + FormatDuration(limits.timeout);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.ok = true;
  } else if (WIFEXITED(status)) {
    result.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = "signal: " + signalName(WTERMSIG(status));
  }
  return result;
}

}  // namespace morvane
