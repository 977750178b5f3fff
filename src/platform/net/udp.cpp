/*
 * Answers UDP datagrams with one blocking socket per thread, all bound to the same address and
 * port. Bind opens the sockets and Start, which must follow it, gives each a thread; that thread
 * receives a batch, has the handler write each answer into a slot of its output buffer, and sends
 * the answers together. The received headers and control data are reused for sending, which takes
 * an answer back to its peer from the address the query was sent to.
 */
#include "platform/net/udp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/net/address.hpp"

namespace morvane::net {

namespace {

constexpr unsigned kBatch = 32;
// Larger queries are not answered: no query of ours needs more.
constexpr size_t kDatagram = 4096;
constexpr size_t kAnswer = 4096;
constexpr size_t kControl = 64;

std::string errnoText() {
  return std::strerror(errno);
}

// The numeric address of `host`, or its first address when it is a name.
bool resolve(const std::string& host, unsigned short port, sockaddr_storage& out, socklen_t& len) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return false;
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

// Asks for the destination address of each datagram, so the answer leaves from it.
void wantDestination(int fd, int family) {
  int on = 1;
  if (family == AF_INET6)
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  else
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

// Turns the control data of a received datagram into that of its answer: the same local
// address, any interface.
socklen_t answerControl(msghdr& h) {
  // The length returned covers one control message from the start of the buffer. That holds
  // because wantDestination asks for a single kind per socket, so the packet info is the only one
  // expected.
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
      // On receipt ipi_addr holds the datagram's destination, but on sending the kernel takes the
      // source from ipi_spec_dst, hence the copy. The IPv6 structure has one address field for
      // both.
      info->ipi_spec_dst = info->ipi_addr;
      info->ipi_ifindex = 0;
      return static_cast<socklen_t>(CMSG_SPACE(sizeof(in_pktinfo)));
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      auto* info = reinterpret_cast<in6_pktinfo*>(CMSG_DATA(c));
      info->ipi6_ifindex = 0;
      return static_cast<socklen_t>(CMSG_SPACE(sizeof(in6_pktinfo)));
    }
  }
  return 0;
}

}  // namespace

UDPServer::~UDPServer() {
  Stop();
}

std::string UDPServer::Bind(const std::string& address, unsigned short port, unsigned threads) {
  auto b = ParseBindAddress(address);
  auto failure = [&](std::string_view step) {
    return "listen udp " + address + ": " + std::string(step) + ": " + errnoText();
  };
  // The parser words its errors for TCP, so its first ten characters are swapped for the UDP ones.
  if (!b.error.empty()) return "listen udp" + b.error.substr(std::string("listen tcp").size());
  sockaddr_storage addr{};
  socklen_t len = 0;
  // A port argument other than 0 wins over the one in the address: "[::]:8042" with 53 binds port
  // 53.
  if (!resolve(b.host, port ? port : b.port, addr, len))
    return "listen udp " + address + ": lookup " + b.host + ": no such host";
  const bool anyV6 = addr.ss_family == AF_INET6 &&
                     IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    // Stored before anything else can fail, so that Stop closes the sockets of a Bind that gave up
    // halfway.
    fds_.push_back(fd);
    int on = 1, off = 0;
    // Lets several sockets bind the same port, with the kernel sharing the datagrams out among
    // them; it has to be set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (anyV6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // A blocked receive wakes up this often to see whether the server stops.
    timeval tv{0, 250000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    wantDestination(fd, addr.ss_family);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return failure("bind");
    if (i == 0) {
      // Port 0: the later sockets share the port the first one got.
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
      port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port_);
      else
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port_);
    }
  }
  return "";
}

// The handler is stored before the first thread starts and is then called by all of them at once,
// so it must bear concurrent calls; the thread index lets it keep state per thread.
void UDPServer::Start(Handle handle) {
  handle_ = std::move(handle);
  for (unsigned i = 0; i < fds_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

void UDPServer::Stop() {
  // Joining comes before closing, since a closed descriptor's number could be reused while a
  // thread still receives on it. An idle thread sees the flag when its receive times out, after
  // about 250 ms. A second call finds both lists empty and does nothing.
  stopping_.store(true);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

void UDPServer::run(unsigned thread) {
  const int fd = fds_[thread];
  std::vector<char> in(kBatch * kDatagram), out(kBatch * kAnswer);
  std::array<mmsghdr, kBatch> rx{}, tx{};
  std::array<iovec, kBatch> rxv{}, txv{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<std::array<char, kControl>, kBatch> control{};
  while (!stopping_.load(std::memory_order_relaxed)) {
    // Receiving overwrites the name and control lengths, so the headers are set up afresh each
    // round.
    for (unsigned i = 0; i < kBatch; ++i) {
      rxv[i] = {in.data() + i * kDatagram, kDatagram};
      rx[i].msg_hdr = {};
      rx[i].msg_hdr.msg_name = &from[i];
      rx[i].msg_hdr.msg_namelen = sizeof from[i];
      rx[i].msg_hdr.msg_iov = &rxv[i];
      rx[i].msg_hdr.msg_iovlen = 1;
      rx[i].msg_hdr.msg_control = control[i].data();
      rx[i].msg_hdr.msg_controllen = kControl;
    }
    // Blocks for the first datagram only and then takes what is already queued, so a lone query
    // need not wait for a full batch.
    int n = ::recvmmsg(fd, rx.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;  // the time-out, a signal, or an error the next round may not have
    unsigned answers = 0;
    for (int i = 0; i < n; ++i) {
      if (rx[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      std::string_view msg(in.data() + static_cast<size_t>(i) * kDatagram, rx[i].msg_len);
      // Slots are numbered by answers, not by datagrams, because sendmmsg needs its headers
      // without gaps: when datagrams 0 and 2 are answered and 1 is not, they use slots 0 and 1.
      char* slot = out.data() + answers * kAnswer;
      size_t size = handle_(thread, msg, from[i], slot, kAnswer);
      if (size == 0) continue;
      txv[answers] = {slot, size};
      // The copied header still points to from[i], which makes the sender the destination of the
      // answer.
      tx[answers].msg_hdr = rx[i].msg_hdr;
      tx[answers].msg_hdr.msg_iov = &txv[answers];
      tx[answers].msg_hdr.msg_controllen = answerControl(rx[i].msg_hdr);
      if (tx[answers].msg_hdr.msg_controllen == 0) tx[answers].msg_hdr.msg_control = nullptr;
      ++answers;
    }
    for (unsigned sent = 0; sent < answers;) {
      int m = ::sendmmsg(fd, tx.data() + sent, answers - sent, 0);
      if (m <= 0) break;  // a full buffer: UDP answers may be lost
      sent += static_cast<unsigned>(m);
    }
  }
}

std::string AddressText(const sockaddr_storage& from) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (from.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(a6)) {
    inet_ntop(AF_INET, reinterpret_cast<const char*>(a6) + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, a6, buf, sizeof buf);
  return buf;
}

}  // namespace morvane::net
