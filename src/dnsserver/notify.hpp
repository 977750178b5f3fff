// NOTIFY to the secondaries when the zone has a new serial: one message per secondary, sent
// again after 2, 4, 8, 16 and 32 seconds until the secondary answers, on a thread of its own
// with its own sockets. A newer serial replaces a notice still unanswered.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane::dnsserver {

struct NotifyTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // as the option gave it, for the log
};

// "192.0.2.1", "192.0.2.1:5300", "[2001:db8::1]:53", "2001:db8::1"; port 53 by default.
std::optional<NotifyTarget> ParseNotifyTarget(std::string_view text);

class Notifier {
 public:
  explicit Notifier(std::vector<NotifyTarget> targets);
  ~Notifier();  // Stop
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Opens the sockets and starts the thread; the problem as text.
  std::string Start();
  void Stop();
  // Tells every secondary of `serial`; returns at once.
  void Announce(uint32_t serial);

  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t Acknowledged() const { return acked_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    uint16_t id = 0;
    unsigned tries = 0;
    int64_t dueMs = 0;
    bool active = false;
  };
  void run();
  void send(size_t i, int64_t nowMs);
  void receive(int fd);

  std::vector<NotifyTarget> targets_;
  std::vector<Pending> pending_;  // thread only
  int fd4_ = -1, fd6_ = -1, wake_ = -1;
  std::mutex mu_;
  std::optional<uint32_t> announced_;  // under mu_
  uint32_t serial_ = 0;                // thread only
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<uint64_t> sent_{0}, acked_{0}, failed_{0};
};

}  // namespace morvane::dnsserver
