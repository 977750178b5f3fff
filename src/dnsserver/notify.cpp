/*
 * Sends NOTIFY messages and repeats them until they are answered, on one thread that owns the
 * retry state. Announce leaves the serial under the mutex and wakes the thread through an eventfd;
 * run() takes it, starts a fresh notice for each target, sends what is due and sleeps in poll
 * until the next retry, a reply or another wake-up. Start has to come before Announce for the
 * wake-up to reach the thread, and Stop joins the thread before closing the descriptors.
 */
#include "dnsserver/notify.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "dnsserver/wire.hpp"
#include "platform/log.hpp"
#include "platform/net/address.hpp"

namespace morvane::dnsserver {

namespace {

// Counts repeats after the first message, so six are sent in all: at 0, 2, 6, 14, 30 and 62
// seconds. The last one is given 64 seconds, so failure is recorded after about 126.
constexpr unsigned kRetries = 5;
constexpr int64_t kFirstRetryMs = 2000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// NOTIFY for the root with the new serial in a bare SOA of the answer section, as secondaries
// may take it as a hint.
std::string notifyMessage(uint16_t id) {
  std::string m(dnswire::kHeader, '\0');
  dnswire::Put16(m.data(), id);
  // The opcode starts at bit 11 of the flags; receive() extracts it with the same shift.
  dnswire::Put16(m.data() + 2, static_cast<uint16_t>((dnswire::kNotify << 11) | dnswire::kAA));
  dnswire::Put16(m.data() + 4, 1);
  m.push_back('\0');
  dnswire::Append16(m, dnswire::kSOA);
  dnswire::Append16(m, dnswire::kClassIN);
  return m;
}

// Compares port and address only, since other fields, such as the IPv6 flow information, need not
// match between a configured and a received address.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

}  // namespace

std::optional<NotifyTarget> ParseNotifyTarget(std::string_view text) {
  NotifyTarget t;
  t.text = std::string(text);
  std::string host(text);
  unsigned short port = 53;
  const bool bracketed = !text.empty() && text[0] == '[';
  const bool bareV6 = !bracketed && text.find(':') != text.rfind(':');
  if (bracketed || (!bareV6 && text.find(':') != std::string_view::npos)) {
    auto b = net::ParseBindAddress(text);
    if (!b.error.empty() || b.port == 0) return std::nullopt;
    host = b.host;
    port = b.port;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&t.addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  // inet_pton accepts numeric addresses only, so a host name ends in nullopt.
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    t.len = sizeof(sockaddr_in);
    return t;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    t.len = sizeof(sockaddr_in6);
    return t;
  }
  return std::nullopt;
}

Notifier::Notifier(std::vector<NotifyTarget> targets)
    : targets_(std::move(targets)), pending_(targets_.size()) {}

Notifier::~Notifier() {
  Stop();
}

// One address family is enough to start, for hosts that lack the other. The sockets must be
// non-blocking, because receive() reads until nothing is left.
std::string Notifier::Start() {
  fd4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  fd6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0 || (fd4_ < 0 && fd6_ < 0)) return std::string("socket: ") + std::strerror(errno);
  thread_ = std::thread([this] { run(); });
  return "";
}

// Can be called twice, as shutdown and the destructor do: the second call finds no thread to join
// and no open descriptor. The flag is set before the wake-up so that the thread sees it on waking.
void Notifier::Stop() {
  stopping_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&fd4_, &fd6_, &wake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Notifier::Announce(uint32_t serial) {
  {
    std::lock_guard lock(mu_);
    // Stored before the wake-up is written; the other way round, the thread could wake, find
    // nothing and sleep again. Two calls in quick succession may leave only the later serial to be
    // sent.
    announced_ = serial;
  }
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void Notifier::send(size_t i, int64_t now) {
  Pending& p = pending_[i];
  const NotifyTarget& t = targets_[i];
  const int fd = t.addr.ss_family == AF_INET ? fd4_ : fd6_;
  std::string m = notifyMessage(p.id);
  if (fd >= 0)
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&t.addr), t.len);
  // Counts attempts: the result of sendto is ignored, and a lost message is made up for by the
  // next retry.
  sent_.fetch_add(1, std::memory_order_relaxed);
  log::Debug("DNS NOTIFY sent", {{"secondary", t.text}, {"serial", serial_}, {"try", p.tries + 1}});
  // Uses the count before it is raised: try 0 waits 2000 ms, try 1 waits 4000 ms.
  p.dueMs = now + (kFirstRetryMs << p.tries);
  ++p.tries;
}

void Notifier::receive(int fd) {
  char buf[512];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (n < static_cast<ssize_t>(dnswire::kHeader)) continue;
    const uint16_t id = dnswire::Get16(buf), flags = dnswire::Get16(buf + 2);
    if (!(flags & dnswire::kQR) || ((flags >> 11) & 0xf) != dnswire::kNotify) continue;
    for (size_t i = 0; i < targets_.size(); ++i) {
      Pending& p = pending_[i];
      // The id ties a reply to the current notice, so a late answer to an earlier serial does not
      // settle the new one. Clearing `active` keeps a duplicate reply from being counted twice.
      if (!p.active || p.id != id || !sameAddress(from, targets_[i].addr)) continue;
      p.active = false;
      acked_.fetch_add(1, std::memory_order_relaxed);
      log::Info("DNS NOTIFY acknowledged",
                {{"secondary", targets_[i].text}, {"serial", serial_}, {"rcode", flags & 0xf}});
    }
  }
}

void Notifier::run() {
  std::mt19937 random(std::random_device{}());
  while (!stopping_.load()) {
    std::optional<uint32_t> next;
    {
      std::lock_guard lock(mu_);
      next.swap(announced_);
    }
    int64_t now = nowMs();
    if (next) {
      serial_ = *next;
      // A new id, no tries yet and due now, so the loop below sends to each target in this same
      // pass.
      for (Pending& p : pending_) p = Pending{static_cast<uint16_t>(random()), 0, now, true};
    }
    int64_t wait = 60000;
    for (size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      if (!p.active) continue;
      if (p.dueMs <= now) {
        // Reached only after the last message has had its full waiting time.
        if (p.tries > kRetries) {
          p.active = false;
          failed_.fetch_add(1, std::memory_order_relaxed);
          log::Warn("DNS NOTIFY not acknowledged",
                    {{"secondary", targets_[i].text}, {"serial", serial_}, {"tries", p.tries}});
          continue;
        }
        send(i, now);
      }
      wait = std::min(wait, p.dueMs - now);
    }
    // poll ignores negative descriptors, so a missing address family needs no special case here.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
    ::poll(fds, 3, static_cast<int>(std::max<int64_t>(wait, 1)));
    uint64_t drained;
    // Reading resets the eventfd to zero however many writes came in; left unread, it would make
    // each following poll return at once.
    if (fds[0].revents) (void)!::read(wake_, &drained, sizeof drained);
    if (fd4_ >= 0 && fds[1].revents) receive(fd4_);
    if (fd6_ >= 0 && fds[2].revents) receive(fd6_);
  }
}

}  // namespace morvane::dnsserver
