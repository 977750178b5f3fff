// Loopback clients for tests: the one connect helper, reads with a time-out, and the one HTTP/1.1
// client, both as a single request (RawRequest, Get) and as a kept-alive connection (HttpConn)
// for keep-alive, pipelining, partial requests and seeing when the server closes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::test {

// A port that was free a moment ago on 127.0.0.1, for tests that need one before a server binds
// it (the server itself is best started on port 0: see ServerProcess::WaitForListening).
int FreePort();

// A blocking TCP connection to 127.0.0.1:port (or [::1]:port with `v6`), or -1 when it could
// not be made.
int ConnectLoopback(int port, bool v6 = false);
// Appends what `fd` receives to `buf` until done(buf) holds, the peer closed (`*closed` set)
// or the time ran out.
void ReadUntil(int fd, std::string& buf, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout, bool* closed = nullptr);
// Reads from `fd` until `want` bytes came, the peer closed (`*closed` set) or the time ran out.
std::string ReadFrom(int fd, size_t want, std::chrono::milliseconds timeout,
                     bool* closed = nullptr);
// Sends all of `data`; false when the connection failed first.
bool SendAll(int fd, std::string_view data);

struct HttpResponse {
  int status = 0;  // 0: no complete answer
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  std::string raw;  // every byte received
  // First value of a header (case-insensitive name), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Parses the answer at the start of `raw` into `r`: returns its length in bytes once it is
// complete, 0 while more must come. `closed`: the peer has closed, so a body without a length
// ends here; `head`: the answer to a HEAD request, which has no body.
size_t ParseResponse(std::string_view raw, HttpResponse& r, bool closed, bool head = false);

// Sends `request` verbatim to 127.0.0.1:port and reads one answer (Content-Length or until the
// peer closes). Returns status 0 when the connection failed or timed out.
HttpResponse RawRequest(int port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
// GET `target` with Host and Connection: close.
HttpResponse Get(int port, const std::string& target);

// One kept-alive HTTP/1.1 connection to the loopback address.
class HttpConn {
 public:
  explicit HttpConn(int port, bool v6 = false) : fd_(ConnectLoopback(port, v6)) {}
  ~HttpConn() { Close(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close();
  bool Send(std::string_view data) { return SendAll(fd_, data); }
  // Reads one answer (status 0 when none came whole in time); `head` tells that it answers a
  // HEAD request. `raw` holds the answer's own bytes.
  HttpResponse Read(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false);
  // True when the server closes the connection (end of file or reset) before the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // What came after the last answer read.
  std::string Pending() const { return buf_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace morvane::test
