/*
 * Gives tests plain sockets on the loopback interface and a small HTTP/1.1 response reader on top.
 * ReadUntil is the base: it fills a buffer until a condition on that buffer holds, and the other
 * readers differ in the condition they pass. For HTTP that condition is ParseResponse, which
 * returns 0 while a response is incomplete and otherwise its length in bytes. HttpConn keeps bytes
 * beyond one response in buf_, so successive answers on a connection are read in order.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace morvane::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounds toward zero, so less than a millisecond counts as none; negative once the deadline has
// passed.
milliseconds leftUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Reads the status line and header fields of `head` (without the blank line) into `r`.
bool parseHead(std::string_view headText, HttpResponse& r) {
  std::istringstream head{std::string(headText)};
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.headers.clear();
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  // In "HTTP/1.1 404 Not Found" atoi stops at the second space and gives 404; the rest becomes the
  // reason.
  r.status = std::atoi(line.c_str() + sp + 1);
  size_t sp2 = line.find(' ', sp + 1);
  r.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, c), v);
  }
  return true;
}

// The length of the chunked body at the start of `body` once its last, empty chunk has come
// (0 before); its data goes to `out`.
size_t dechunk(std::string_view body, std::string& out) {
  // Parsing starts over each time more bytes arrive, so data from the previous try has to go.
  out.clear();
  size_t at = 0;
  for (;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) return 0;
    // stoul stops at the first character that is no hex digit, so a chunk extension is ignored:
    // "1a;x=1" gives 26.
    size_t size = std::stoul(std::string(body.substr(at, eol - at)), nullptr, 16);
    at = eol + 2;
    // For "5\r\nhello\r\n0\r\n\r\n" the position here is 13, and the closing line break makes the
    // length 15.
    if (size == 0) return body.compare(at, 2, "\r\n") == 0 ? at + 2 : 0;
    if (body.size() < at + size + 2) return 0;
    out.append(body.substr(at, size));
    at += size + 2;
  }
}

}  // namespace

// Binding to port 0 lets the kernel choose. The socket is closed again, so the port is not
// reserved and should be used soon.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int ConnectLoopback(int port, bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The condition is tested before the first read, so data already in buf can satisfy it without
// waiting. The timeout covers the whole call, not each read.
void ReadUntil(int fd, std::string& buf, const std::function<bool(const std::string&)>& done,
               milliseconds timeout, bool* closed) {
  auto deadline = Clock::now() + timeout;
  if (closed) *closed = false;
  char tmp[65536];
  while (!done(buf)) {
    milliseconds left = leftUntil(deadline);
    // Has to come before poll, which takes a negative timeout as waiting without end.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      // A receive error is reported as closed too.
      if (closed) *closed = true;
      return;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// May return more than want, since a read takes what has arrived, or less on timeout or close.
std::string ReadFrom(int fd, size_t want, milliseconds timeout, bool* closed) {
  std::string got;
  ReadUntil(
      fd, got, [want](const std::string& b) { return b.size() >= want; }, timeout, closed);
  return got;
}

bool SendAll(int fd, std::string_view data) {
  if (fd < 0) return false;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return {};
}

// Tells a header with an empty value from a missing one, which Header cannot.
bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

size_t ParseResponse(std::string_view raw, HttpResponse& r, bool closed, bool head) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !parseHead(raw.substr(0, end), r)) return 0;
  const size_t start = end + 4;
  std::string_view body = raw.substr(start);
  const bool bodiless =
      head || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  // Comes before the length headers are looked at: an answer to HEAD may carry a Content-Length
  // with no body behind it.
  if (bodiless) {
    r.body.clear();
    return start;
  }
  if (r.Header("Transfer-Encoding") == "chunked") {
    size_t used = dechunk(body, r.body);
    return used ? start + used : 0;
  }
  std::string cl = r.Header("Content-Length");
  if (!cl.empty()) {
    size_t n = std::stoul(cl);
    if (body.size() < n) return 0;
    r.body = body.substr(0, n);
    return start + n;
  }
  r.body = body;
  // Without a length the body runs until the peer closes, so it is complete only then.
  return closed ? raw.size() : 0;
}

HttpResponse RawRequest(int port, const std::string& request, milliseconds timeout) {
  HttpResponse r;
  int fd = ConnectLoopback(port);
  if (fd < 0) return r;
  SendAll(fd, request);
  std::string raw;
  HttpResponse parsed;
  bool closed = false;
  ReadUntil(
      fd, raw, [&](const std::string& b) { return ParseResponse(b, parsed, false) != 0; }, timeout,
      &closed);
  ::close(fd);
  // Parsed again now that closed is known, which completes a body without a length. Otherwise r
  // keeps its defaults apart from raw.
  if (ParseResponse(raw, parsed, closed) != 0) r = parsed;
  r.raw = raw;
  return r;
}

HttpResponse Get(int port, const std::string& target) {
  return RawRequest(port,
                    "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

void HttpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HttpResponse HttpConn::Read(milliseconds timeout, bool head) {
  HttpResponse a;
  size_t used = 0;
  ReadUntil(
      fd_, buf_,
      [&](const std::string& b) { return (used = ParseResponse(b, a, eof_, head)) != 0; }, timeout,
      &eof_);
  // ReadUntil clears eof_ before its first test and returns as soon as it sees the close, so this
  // case needs one more try.
  if (used == 0 && eof_) used = ParseResponse(buf_, a, true, head);
  // The partial bytes stay in buf_, so a later Read can go on from them.
  if (used == 0) return HttpResponse{};
  a.raw = buf_.substr(0, used);
  buf_.erase(0, used);
  return a;
}

// The condition never holds, so this reads until close or timeout; what arrives stays in buf_ for
// Read.
bool HttpConn::WaitClosed(milliseconds timeout) {
  if (!eof_)
    ReadUntil(
        fd_, buf_, [](const std::string&) { return false; }, timeout, &eof_);
  return eof_;
}

}  // namespace morvane::test
