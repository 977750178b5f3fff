// A UDP service beside the TCP listener: the same address forms, one socket per thread on the
// same port (SO_REUSEPORT, so the kernel keeps each source on one thread), each thread taking
// datagrams in batches and sending the answers back in batches from the address they came to.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvane::net {

class UDPServer {
 public:
  // Called on thread `thread` for each datagram from `from`: writes the answer to `out`
  // (room for `room` bytes) and returns its size, 0 for none.
  using Handle = std::function<size_t(unsigned thread, std::string_view in,
                                      const sockaddr_storage& from, char* out, size_t room)>;

  UDPServer() = default;
  ~UDPServer();  // Stop
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Binds `threads` sockets to `address` (the forms of the TCP listener); `port` other than 0
  // replaces the address's port, so that UDP takes the port TCP was given. The failure as
  // "listen udp ADDRESS: step: error", empty on success.
  std::string Bind(const std::string& address, unsigned short port, unsigned threads);
  // Runs one thread per socket.
  void Start(Handle handle);
  // Ends the threads (within a quarter of a second) and closes the sockets.
  void Stop();

  unsigned short Port() const { return port_; }
  unsigned Threads() const { return static_cast<unsigned>(fds_.size()); }

 private:
  void run(unsigned thread);

  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  Handle handle_;
  unsigned short port_ = 0;
};

// The address of `from` as text ("192.0.2.1" or "2001:db8::1"; a v4-mapped address as IPv4).
std::string AddressText(const sockaddr_storage& from);

}  // namespace morvane::net
