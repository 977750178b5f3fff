// A loopback RTR client for tests: queries as bytes, PDU headers, and a blocking socket with
// time-outs. Needs nothing from the server's own code, so that end-to-end tests use it too.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace morvane::rtr::test {

using namespace std::chrono_literals;

struct Head {
  uint8_t Version = 0;
  uint8_t Type = 0;
  uint16_t Field = 0;
  uint32_t Length = 0;
};

inline uint32_t Get32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

inline Head DecodeHead(std::string_view b) {
  return {static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
          static_cast<uint16_t>(static_cast<uint8_t>(b[2]) << 8 | static_cast<uint8_t>(b[3])),
          Get32(b, 4)};
}

inline std::string Reset(uint8_t version) {
  std::string q{static_cast<char>(version), 2, 0, 0, 0, 0, 0, 8};
  return q;
}

inline std::string Serial(uint8_t version, uint16_t session, uint32_t serial) {
  std::string q{static_cast<char>(version),
                1,
                static_cast<char>(session >> 8),
                static_cast<char>(session & 0xff),
                0,
                0,
                0,
                12};
  for (int s = 24; s >= 0; s -= 8) q += static_cast<char>(serial >> s & 0xff);
  return q;
}

// The PDUs in `bytes`, each as its header.
inline std::vector<Head> Split(std::string_view bytes) {
  std::vector<Head> out;
  while (bytes.size() >= 8) {
    Head h = DecodeHead(bytes);
    if (h.Length < 8 || h.Length > bytes.size()) break;
    out.push_back(h);
    bytes.remove_prefix(h.Length);
  }
  return out;
}

// A blocking loopback client with time-outs on every read.
class Client {
 public:
  explicit Client(int port) : fd_(morvane::test::ConnectLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void shrinkReceiveBuffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  bool send(std::string_view b) { return morvane::test::SendAll(fd_, b); }
  // Reads until `done` holds for what arrived, the peer closes, or the time-out passes.
  template <typename Done>
  std::string readUntil(Done done, std::chrono::milliseconds timeout = 10s) {
    bool closed = false;
    morvane::test::ReadUntil(fd_, buf_, done, timeout, &closed);
    closed_ = closed_ || closed;
    return std::exchange(buf_, "");
  }
  std::string readPDUs(size_t count) {
    return readUntil([count](const std::string& b) { return Split(b).size() >= count; });
  }
  // True when the server closes the connection within the time-out (whatever it sends first).
  bool closedByPeer(std::chrono::milliseconds timeout = 10s) {
    readUntil([](const std::string&) { return false; }, timeout);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
};

}  // namespace morvane::rtr::test
