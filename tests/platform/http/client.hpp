// A small blocking HTTP/1.1 client over one loopback connection, for transport tests that need
// keep-alive, pipelining, partial requests and to see when the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace morvane::http::testclient {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Answer {
  int status = 0;  // 0: no complete answer
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    std::string needle = "\r\n" + std::string(name) + ": ";
    size_t p = head.find(needle);
    if (p == std::string::npos) return "";
    p += needle.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

class Conn {
 public:
  // Connects to 127.0.0.1 (or ::1 with v6) at `port`; ok() tells whether it worked.
  explicit Conn(int port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ok_ = rc == 0;
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; `head` tells that it answers a HEAD request (no body bytes follow).
  Answer Read(milliseconds timeout = milliseconds(5000), bool head = false) {
    auto deadline = Clock::now() + timeout;
    Answer a;
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        a.head = buf_.substr(0, end + 2);
        size_t length = 0;
        std::string cl = a.Header("Content-Length");
        if (!cl.empty()) length = std::stoul(cl);
        if (head) length = 0;
        if (!head && a.Header("Transfer-Encoding") == "chunked") {
          size_t used = 0;
          if (dechunk(end + 4, a.body, used)) {
            a.status = std::stoi(a.head.substr(9, 3));
            buf_.erase(0, used);
            return a;
          }
          if (!fill(deadline)) return Answer{};
          continue;
        }
        if (buf_.size() >= end + 4 + length) {
          a.status = std::stoi(a.head.substr(9, 3));
          a.body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return a;
        }
      }
      if (!fill(deadline)) return Answer{};
    }
  }

  // True when the server closes the connection (end of file or reset) before the time-out.
  bool WaitClosed(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

  std::string Pending() const { return buf_; }

 private:
  // The data of a chunked body starting at `at`, once its last chunk has come; `used` is
  // where the answer ends.
  bool dechunk(size_t at, std::string& body, size_t& used) const {
    body.clear();
    for (;;) {
      size_t eol = buf_.find("\r\n", at);
      if (eol == std::string::npos) return false;
      size_t size = std::stoul(buf_.substr(at, eol - at), nullptr, 16);
      at = eol + 2;
      if (buf_.size() < at + size + 2) return false;
      body.append(buf_, at, size);
      at += size + 2;
      if (size == 0) {
        used = at;
        return true;
      }
    }
  }

  bool fill(Clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace morvane::http::testclient
