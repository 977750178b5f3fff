// How long the endpoints of a running server serve different loads after a reload, seen from
// outside: one client per kind of endpoint polls as fast as it can (HTTP answers by their
// validators, so that an unchanged large answer costs a 304; the whois listener; the RTR cache
// by Serial Queries) until standard input ends, noting when what it is served changes. The
// n-th change of every endpoint belongs to the n-th reload; each change happened between the
// last request answered the old way and the first answer the new way. Per reload it prints
// the mixed window: at least (latest old request to earliest new answer) and at most
// (earliest old request to latest new answer), and the endpoints that switched first and last.
//
//   load_window_bench HTTP_PORT WHOIS_PORT RTR_PORT < (reloads, then end of input)
//
// Only loopback is used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more into `buf`; false at the end or on an error.
bool readMore(int fd, std::string& buf) {
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// One kept-alive HTTP connection; answers with Content-Length or chunked bodies.
class Http {
 public:
  explicit Http(int port) : port_(port) {}
  ~Http() {
    if (fd_ >= 0) close(fd_);
  }
  // The status, the headers' text and the body of GET `target` with `extra` header lines.
  std::optional<int> Get(const std::string& target, const std::string& extra, std::string& head,
                         std::string& body, int64_t& headAt) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connectTo(port_);
      if (fd_ < 0) return std::nullopt;
      if (sendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: b\r\n" + extra + "\r\n")) {
        if (auto status = read(head, body, headAt)) return status;
      }
      close(fd_);
      fd_ = -1;
      buf_.clear();
    }
    return std::nullopt;
  }

 private:
  std::optional<int> read(std::string& head, std::string& body, int64_t& headAt) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(fd_, buf_)) return std::nullopt;
    headAt = nowNs();
    head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + 9);
    body.clear();
    if (status == 304) return status;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = buf_.find("\r\n")) == std::string::npos)
          if (!readMore(fd_, buf_)) return std::nullopt;
        size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < line + 2 + size + 2)
          if (!readMore(fd_, buf_)) return std::nullopt;
        body.append(buf_, line + 2, size);
        buf_.erase(0, line + 2 + size + 2);
        if (size == 0) return status;
      }
    }
    size_t at = lower.find("content-length:");
    size_t length =
        at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    while (buf_.size() < length)
      if (!readMore(fd_, buf_)) return std::nullopt;
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

std::string header(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t from = head.find_first_not_of(' ', at + 3 + name.size());
  return head.substr(from, head.find("\r\n", from) - from);
}

// One answer: when its request went out, when its first bytes came back, and what it was.
struct Sample {
  int64_t sent, received;
  std::string identity;
};

// A poll: what the endpoint answered (none: a failed poll, not counted), and when the first
// bytes of the answer came, by which time the server had taken the data it answers from.
struct Answer {
  std::string identity;
  int64_t firstBytes;
};

struct Endpoint {
  std::string name;
  std::function<std::optional<Answer>()> poll;
  std::vector<Sample> samples;
};

Endpoint httpEndpoint(int port, const std::string& target) {
  auto conn = std::make_shared<Http>(port);
  auto last = std::make_shared<std::pair<std::string, std::string>>();  // ETag, identity
  return {target,
          [conn, last, target]() -> std::optional<Answer> {
            std::string head, body;
            int64_t headAt = 0;
            std::string extra = last->first.empty() ? "" : "If-None-Match: " + last->first + "\r\n";
            auto status = conn->Get(target, extra, head, body, headAt);
            if (!status || (*status != 200 && *status != 304)) return std::nullopt;
            if (*status == 304) return Answer{last->second, headAt};
            last->first = header(head, "etag");
            // The load an answer is of: its commit's time (an RDAP answer also changes when the
            // history index, which follows the loads on its own, catches up); the status has no
            // validators, but names the registry commit.
            const std::string modified = header(head, "last-modified");
            size_t at = body.find("\"registry\":{\"commit\":\"");
            last->second = at != std::string::npos ? body.substr(at + 22, 40)
                           : !modified.empty()     ? modified
                           : last->first.empty()   ? std::to_string(std::hash<std::string>{}(body))
                                                   : last->first;
            return Answer{last->second, headAt};
          },
          {}};
}

Endpoint whoisEndpoint(int port) {
  return {"whois AS4242420001",
          [port]() -> std::optional<Answer> {
            int fd = connectTo(port);
            if (fd < 0) return std::nullopt;
            std::string got;
            int64_t first = 0;
            if (sendAll(fd, "AS4242420001\r\n"))
              while (readMore(fd, got))
                if (first == 0) first = nowNs();
            close(fd);
            if (got.empty()) return std::nullopt;
            return Answer{std::to_string(std::hash<std::string>{}(got)), first};
          },
          {}};
}

uint32_t get32(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Serial Queries on one session: the serial its End of Data names.
Endpoint rtrEndpoint(int port) {
  struct Session {
    int fd = -1;
    uint16_t id = 0;
    uint32_t serial = 0;
    bool reset = true;
    std::string buf;
  };
  auto s = std::make_shared<Session>();
  return {"rtr serial",
          [port, s]() -> std::optional<Answer> {
            if (s->fd < 0) {
              s->fd = connectTo(port);
              s->reset = true;
              s->buf.clear();
              if (s->fd < 0) return std::nullopt;
            }
            std::string q;
            if (s->reset) {
              q = {1, 2, 0, 0, 0, 0, 0, 8};
            } else {
              q = {1, 1, static_cast<char>(s->id >> 8), static_cast<char>(s->id), 0, 0, 0, 12};
              for (int sh = 24; sh >= 0; sh -= 8) q += static_cast<char>(s->serial >> sh);
            }
            if (!sendAll(s->fd, q)) return close(s->fd), s->fd = -1, std::nullopt;
            int64_t first = 0;
            for (;;) {
              while (s->buf.size() < 8 || s->buf.size() < get32(s->buf, 4))
                if (!readMore(s->fd, s->buf)) return close(s->fd), s->fd = -1, std::nullopt;
              // A Serial Notify sent before the query does not answer it.
              if (first == 0 && s->buf[1] != 0) first = nowNs();
              const uint8_t type = static_cast<uint8_t>(s->buf[1]);
              const uint32_t length = get32(s->buf, 4);
              if (type == 7) {
                s->id = static_cast<uint16_t>(static_cast<uint8_t>(s->buf[2]) << 8 |
                                              static_cast<uint8_t>(s->buf[3]));
                s->serial = get32(s->buf, 8);
                s->reset = false;
              }
              if (type == 8) s->reset = true;
              s->buf.erase(0, length);
              if (type == 7 || type == 8) break;
            }
            if (s->reset) return std::nullopt;
            return Answer{std::to_string(s->serial), first};
          },
          {}};
}

// The changes of one endpoint: the last request answered the old way and the first answer
// the new way.
struct Change {
  int64_t lastOld, firstNew;
};

std::vector<Change> changes(const std::vector<Sample>& samples) {
  std::vector<Change> out;
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i].identity != samples[i - 1].identity)
      out.push_back({samples[i - 1].sent, samples[i].received});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HTTP_PORT WHOIS_PORT RTR_PORT < reloads\n", argv[0]);
    return 2;
  }
  const int http = std::atoi(argv[1]), whois = std::atoi(argv[2]), rtr = std::atoi(argv[3]);
  std::vector<Endpoint> endpoints;
  for (const char* target :
       {"/api/registry/.meta", "/api/registry/aut-num/AS4242420001", "/api/roa/json",
        "/api/roa/bird/2/4", "/api/dns/root-zone", "/api/lookup/origin/AS4242420001",
        "/api/whois?q=AS4242420001", "/rdap/autnum/4242420001", "/api/status"})
    endpoints.push_back(httpEndpoint(http, target));
  endpoints.push_back(whoisEndpoint(whois));
  endpoints.push_back(rtrEndpoint(rtr));

  std::atomic<bool> done{false};
  std::vector<std::thread> pollers;
  for (Endpoint& e : endpoints) {
    pollers.emplace_back([&e, &done] {
      while (!done.load()) {
        int64_t sent = nowNs();
        auto answer = e.poll();
        if (answer) e.samples.push_back({sent, answer->firstBytes, std::move(answer->identity)});
      }
    });
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
  done = true;
  for (auto& t : pollers) t.join();

  std::vector<std::vector<Change>> all;
  size_t reloads = SIZE_MAX;
  for (const Endpoint& e : endpoints) {
    all.push_back(changes(e.samples));
    std::printf("%-36s %8zu polls, %zu changes\n", e.name.c_str(), e.samples.size(),
                all.back().size());
    reloads = std::min(reloads, all.back().size());
  }
  double worstLow = 0, worstHigh = 0;
  for (size_t n = 0; n < reloads; ++n) {
    int64_t maxOld = INT64_MIN, minNew = INT64_MAX, minOld = INT64_MAX, maxNew = INT64_MIN;
    size_t first = 0, last = 0;
    for (size_t e = 0; e < all.size(); ++e) {
      const Change& c = all[e][n];
      maxOld = std::max(maxOld, c.lastOld);
      minOld = std::min(minOld, c.lastOld);
      minNew = std::min(minNew, c.firstNew);
      maxNew = std::max(maxNew, c.firstNew);
      auto mid = [&](size_t i) { return all[i][n].lastOld / 2 + all[i][n].firstNew / 2; };
      if (mid(e) < mid(first)) first = e;
      if (mid(e) > mid(last)) last = e;
    }
    const double low = std::max<int64_t>(0, maxOld - minNew) / 1e6;
    const double high = static_cast<double>(maxNew - minOld) / 1e6;
    worstLow = std::max(worstLow, low);
    worstHigh = std::max(worstHigh, high);
    std::printf("reload %zu: mixed window at least %.3f ms, at most %.3f ms (first %s, last %s)\n",
                n + 1, low, high, endpoints[first].name.c_str(), endpoints[last].name.c_str());
  }
  std::printf("longest mixed window over %zu reloads: at least %.3f ms, at most %.3f ms\n", reloads,
              worstLow, worstHigh);
  return 0;
}
