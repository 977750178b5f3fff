// Load generator for the whois service: CONNECTIONS threads send queries for SECONDS and count
// the answers. Not a test.
//
//   whois_load_bench PORT SECONDS CONNECTIONS MODE QUERY...
//     MODE close: one query per connection, read until the server closes (the whois client)
//          keep:  "-k" once, then query after query on one connection
//          irr:   "!!" once, then IRRd-style commands on one connection
// Queries are taken in turn from the list. Prints queries per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Whether `buf` holds one complete answer of the mode.
bool complete(const std::string& buf, const std::string& mode) {
  if (mode == "keep") return buf.size() >= 3 && buf.compare(buf.size() - 3, 3, "\n\n\n") == 0;
  if (buf.empty()) return false;
  if (buf[0] == 'C' || buf[0] == 'D' || buf[0] == 'F') return buf.back() == '\n';
  size_t nl = buf.find('\n');
  if (buf[0] != 'A' || nl == std::string::npos) return false;
  size_t len = std::strtoul(buf.c_str() + 1, nullptr, 10);
  return buf.size() >= nl + 1 + len + 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: whois_load_bench PORT SECONDS CONNECTIONS close|keep|irr QUERY...\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  int conns = std::atoi(argv[3]);
  std::string mode = argv[4];
  std::vector<std::string> queries(argv + 5, argv + argc);
  std::atomic<long> done{0}, failed{0};
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      size_t next = static_cast<size_t>(t);
      char buf[65536];
      int fd = -1;
      std::string got;
      while (std::chrono::steady_clock::now() < end) {
        const std::string& q = queries[next++ % queries.size()];
        if (mode == "close") {
          fd = dial(port);
          if (fd < 0 || !sendAll(fd, q + "\r\n")) {
            ++failed;
            if (fd >= 0) close(fd);
            continue;
          }
          size_t total = 0;
          for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
          close(fd);
          if (total == 0)
            ++failed;
          else
            ++done;
          continue;
        }
        if (fd < 0) {
          fd = dial(port);
          if (fd < 0 || !sendAll(fd, mode == "keep" ? "-k\r\n" : "!!\n")) return;
        }
        if (!sendAll(fd, q + (mode == "keep" ? "\r\n" : "\n"))) return;
        got.clear();
        while (!complete(got, mode)) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ++failed;
            return;
          }
          got.append(buf, static_cast<size_t>(n));
        }
        ++done;
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%s %d connections: %.0f queries/s (%ld answers, %ld failed)\n", mode.c_str(), conns,
              static_cast<double>(done) / seconds, done.load(), failed.load());
  return failed > 0 ? 1 : 0;
}
