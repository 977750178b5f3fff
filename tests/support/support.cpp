/*
 * Gives tests temporary directories, git registries made from fixtures, parsed log lines, and the
 * server binary run as a child process. StartServer ties these together: it copies and commits a
 * fixture in a temporary directory, starts the binary on port 0 and waits until its port is known.
 * The child's output sits in two pipes that no thread reads: the waiting and output methods of
 * ServerProcess drain them through pump, so a child left alone for long can stall on a full pipe.
 * Log text from the child and from LogCapture goes through the same line parser.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/log.hpp"

namespace fs = std::filesystem;

namespace morvane::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string tmpBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// The sink captures no LogCapture, so all captures share this one buffer: a second one made while
// the first lives clears its text. The mutex is needed because lines can be logged from other
// threads.
std::mutex captureMutex;
std::string captured;

}  // namespace

TempDir::TempDir() {
  std::string tmpl = tmpBase() + "/morvane-test-XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable buffer ending in a null byte,
  // and the final path is read from there rather than from tmpl.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Failures of the walk, the permission changes and the removal land in ec, so they leave files
  // behind instead of throwing out of the destructor.
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows a symlink and could alter a file outside the tree. The change
    // comes before the increment, so a directory without permissions can be entered by the next
    // step.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, std::string_view content) const {
  WriteFile(path_ + "/" + rel, content);
}

void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, just as an empty file does; ProcessEnded
  // relies on this when the /proc entry is gone.
  ss << f.rdbuf();
  return ss.str();
}

bool ProcessEnded(int pid, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    // Signal 0 only tests for existence. Other errors, such as EPERM, mean that the process is
    // still there.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // state is looked for after the last one: "42 (a) b) Z 1" matches. Z is a process that has
    // ended but was not reaped, for which kill still succeeds.
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The condition is tested before the clock, so even a zero time-out checks it once.
  for (auto end = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc == -1) return -1;
  // Follows the shell's convention: an exit code as it is, death by signal 9 as 137.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

std::string FixturePath(const std::string& name) {
  return std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/" + name;
}

std::string GitIn(const std::string& repo, const std::string& args) {
  // The identity is given here so that commits work without any git configuration. `args` is left
  // unquoted and may carry shell operators, as CommitRegistry does with &&; `repo` must not
  // contain a single quote.
  return "git -C '" + repo + "' -c user.name=test -c user.email=test@example.invalid " + args;
}

std::string MakeGitRegistry(const std::string& fixture, const std::string& dir) {
  fs::create_directories(dir);
  std::string src = FixturePath(fixture) + "/data";
  // `dir` must not hold a data directory yet, or cp would put the copy inside it as data/data.
  if (Shell("cp -a '" + src + "' '" + dir + "/data'") != 0)
    throw std::runtime_error("cannot make git registry from " + src);
  return CommitRegistry(dir);
}

std::string CommitRegistry(const std::string& dir) {
  // Running git init again on an existing repository does no harm, so a test can change files and
  // commit once more. With nothing changed the commit fails and this throws.
  std::string cmd = "git init -q -b master '" + dir + "' && " + GitIn(dir, "add -A && ") +
                    GitIn(dir, "commit -q -m fixture");
  if (Shell(cmd) != 0) throw std::runtime_error("cannot make git registry in " + dir);
  FILE* p = popen(("git -C '" + dir + "' log -1 --format=%H").c_str(), "r");
  char buf[128] = {0};
  if (p) {
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
  }
  std::string h = buf;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

// Splits a line into key=value fields, each value bare or in quotes: time=1 msg="a b" gives 1 and
// a b. A tail without an equals sign is dropped, and a repeated key keeps its later value.
LogEntry ParseLogLine(std::string_view line) {
  LogEntry e;
  e.raw = std::string(line);
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
          char n = line[++i];
          switch (n) {
            case 'n':
              value += '\n';
              break;
            case 't':
              value += '\t';
              break;
            case 'r':
              value += '\r';
              break;
            case 'x': {
              // Here i stands on the x; adding 2 puts it on the last digit, and the increment
              // after the switch moves past it.
              value +=
                  static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
              i += 2;
              break;
            }
            case 'u': {
              // Four hex digits reach at most 0xFFFF, so three UTF-8 bytes are enough. For example
              // 00e9 takes the two-byte branch and becomes C3 A9.
              unsigned cp = static_cast<unsigned>(
                  std::stoul(std::string(line.substr(i + 1, 4)), nullptr, 16));
              i += 4;
              if (cp < 0x80)
                value += static_cast<char>(cp);
              else if (cp < 0x800)
                value += static_cast<char>(0xC0 | (cp >> 6)),
                    value += static_cast<char>(0x80 | (cp & 0x3F));
              else
                value += static_cast<char>(0xE0 | (cp >> 12)),
                    value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                    value += static_cast<char>(0x80 | (cp & 0x3F));
              break;
            }
            // Covers the escaped quote and backslash, which stand for themselves; an escaped quote
            // therefore does not end the value.
            default:
              value += n;
          }
          ++i;
          continue;
        }
        value += c;
        ++i;
      }
      ++i;  // closing quote
    } else {
      // A bare value ends at a space only, so a line passed with its newline leaves that in the
      // last value until it is trimmed below.
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    if (!key.empty() && key.back() == '\n') key.pop_back();
    while (!value.empty() && value.back() == '\n' && i >= line.size()) value.pop_back();
    e.fields[key] = value;
  }
  return e;
}

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
  }
  // Lines are appended with nothing between them, while parseLines splits at newlines, so each
  // must bring its own.
  log::SetSink([](std::string_view line) {
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.append(line);
  });
}

LogCapture::~LogCapture() {
  log::SetSink(nullptr);
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(captureMutex);
  return captured;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(captureMutex);
  captured.clear();
}

// Keeps only lines that begin with time=, so other output mixed into the stream is passed over.
static std::vector<LogEntry> parseLines(const std::string& text) {
  std::vector<LogEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("time=", 0) == 0) out.push_back(ParseLogLine(line));
  return out;
}

std::vector<LogEntry> LogCapture::Entries() const {
  return parseLines(Text());
}

std::vector<LogEntry> LogCapture::Find(const std::string& msg) const {
  std::vector<LogEntry> out;
  for (auto& e : Entries())
    if (e.Get("msg") == msg) out.push_back(e);
  return out;
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::string cwd) {
  int errPipe[2], outPipe[2];
  if (pipe(errPipe) != 0 || pipe(outPipe) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(errPipe[1], 2);
    dup2(outPipe[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    close(errPipe[0]);
    close(outPipe[0]);
    // The test runner may have SIGINT blocked or ignored; the child starts clean.
    sigset_t none;
    // The signal mask and ignored signals survive execv, so without this reset a later
    // Signal(SIGINT) might have no effect.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::string bin = MORVANE_BINARY;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // _exit skips the exit handlers and buffered output copied from the test program. Wait reports
    // 127 when the binary could not be run and 126 when `cwd` could not be entered.
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would never reach end of file.
  close(errPipe[1]);
  close(outPipe[1]);
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled. SIGKILL
  // cannot be caught, which lets the wait go without a time-out.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (errFd_ >= 0) close(errFd_);
  if (outFd_ >= 0) close(outFd_);
}

// Waits up to `wait` for either pipe, then empties both. The descriptors are non-blocking, so read
// returns -1 when nothing is left and 0 at end of file, and both end the loop.
void ServerProcess::pump(std::chrono::milliseconds wait) {
  pollfd p[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
  ::poll(p, 2, static_cast<int>(wait.count()));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n <= 0) break;
    err_.append(buf, static_cast<size_t>(n));
  }
  for (;;) {
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
  }
}

bool ServerProcess::Running() {
  if (exited_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid hands out the status only once, so it is kept for later calls; the pump then
    // collects what the child wrote before it ended.
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pump(std::chrono::milliseconds(0));
    return false;
  }
  return true;
}

bool ServerProcess::WaitForLog(const std::string& msg, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pump(std::chrono::milliseconds(20));
    for (const auto& e : parseLines(err_))
      if (e.Get("msg") == msg) return true;
    if (!Running()) {
      // The child may log the entry and exit between the first look and the Running check, so the
      // output is searched once more.
      pump(std::chrono::milliseconds(0));
      for (const auto& e : parseLines(err_))
        if (e.Get("msg") == msg) return true;
      return false;
    }
    if (Clock::now() > deadline) return false;
  }
}

bool ServerProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pump(std::chrono::milliseconds(0));
    if (!Running()) return false;
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// The port of a listening TCP socket that process `pid` holds, read from the system's tables
// (so it does not depend on the log level); 0 when it holds none.
int listeningPort(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    std::string target = fs::read_symlink(fd.path(), lec).string();
    // Cuts the inode out of the link text: socket:[12345] has 14 characters, so 5 are taken from
    // position 8.
    if (!lec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      // The address is in hex, with the port after the colon: 0100007F:1F90 gives 8080.
      return static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

}  // namespace

int ServerProcess::WaitForListening(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Clock::time_point firstSeen{};
  while (Clock::now() < deadline) {
    pump(std::chrono::milliseconds(0));
    // The HTTP server names its address; other listeners (RTR, whois) may hold ports too.
    for (const auto& e : parseLines(err_)) {
      if (e.Get("msg") != "Server listening") continue;
      std::string address = e.Get("address");
      // The last colon is the one before the port, also in an IPv6 address such as [::1]:8080.
      return std::atoi(address.c_str() + address.rfind(':') + 1);
    }
    if (!Running()) return 0;
    // At a log level that hides the entry, the one port the process holds.
    int port = listeningPort(pid_);
    if (port != 0) {
      if (firstSeen == Clock::time_point{}) firstSeen = Clock::now();
      // The port is held back for a second so that the log entry, which names the right listener,
      // can still arrive and win.
      if (Clock::now() - firstSeen > std::chrono::seconds(1)) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Running()) {
    // -1 means the child is still running. Pumping in this loop keeps it from blocking on a full
    // pipe while it shuts down.
    if (Clock::now() > deadline) return -1;
    pump(std::chrono::milliseconds(10));
  }
  pump(std::chrono::milliseconds(0));
  return status_;
}

std::string ServerProcess::Stderr() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

std::string ServerProcess::Stdout() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

std::vector<LogEntry> ServerProcess::Log() {
  return parseLines(Stderr());
}

std::unique_ptr<RunningServer> StartServer(const std::string& fixture,
                                           std::vector<std::string> extra,
                                           const std::string& staticRoot) {
  auto s = std::make_unique<RunningServer>();
  s->regDir = s->dir.path() + "/registry";
  s->commit = MakeGitRegistry(fixture, s->regDir);
  std::vector<std::string> args = {"--RegDir", s->regDir, "--BindAddress", "127.0.0.1:0",
                                   "--StaticRoot=" + staticRoot};
  for (auto& a : extra) args.push_back(a);
  s->proc = std::make_unique<ServerProcess>(args);
  s->port = s->proc->WaitForListening();
  if (s->port == 0) {
    // The message is built with the child's output first; unwinding then destroys `s` and with it
    // the process and directory.
    throw std::runtime_error("server did not start:\n" + s->proc->Stderr());
  }
  return s;
}

}  // namespace morvane::test
