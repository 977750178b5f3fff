// What the listener does with one message, over UDP or TCP: the checks (well-formed, a query,
// class IN, a zone of ours), rate limiting on UDP, transfers only to allowed addresses and,
// with a key, only when signed with it, the answer from the current zone, and the counters of
// the status and metrics.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dnsserver/rate_limit.hpp"
#include "dnsserver/served_zone.hpp"
#include "dnsserver/tsig.hpp"
#include "platform/cidr.hpp"
#include "platform/published.hpp"

namespace morvane::dnsserver {

enum Counter {
  kQueriesUDP,
  kQueriesTCP,
  kAnswers,
  kReferrals,
  kNoData,
  kNXDomain,
  kTruncated,
  kFormErr,
  kNotImp,
  kRefused,
  kAXFR,
  kIXFR,
  kIXFRFull,  // an incremental request answered with the whole zone
  kTransfersRefused,
  kTSIGFailed,
  kRateDropped,
  kRateSlipped,
  kCounters
};

// Counters in one cache line per thread, summed when read.
class Counters {
 public:
  explicit Counters(size_t slots) : slots_(slots), cells_(new Cell[slots]) {}
  void Add(size_t slot, Counter c) { cells_[slot].v[c].fetch_add(1, std::memory_order_relaxed); }
  uint64_t Sum(Counter c) const {
    uint64_t n = 0;
    for (size_t i = 0; i < slots_; ++i) n += cells_[i].v[c].load(std::memory_order_relaxed);
    return n;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v[kCounters] = {};
  };
  size_t slots_;
  std::unique_ptr<Cell[]> cells_;
};

struct Policy {
  std::vector<IPNet> allowTransfer;
  std::optional<TSIGKey> key;
  uint32_t ratePerSecond = 0;
  uint32_t slip = 2;
};

// What a query over TCP asks its connection to send: one message, or the messages of a
// transfer (with the zone that holds them), each signed when the request was.
struct StreamReply {
  std::string message;
  std::shared_ptr<const ServedZone> zone;
  const Transfer* transfer = nullptr;
  uint16_t id = 0, qtype = 0;
  std::optional<TSIGState> tsig;
};

class Handler {
 public:
  // `udpThreads` slots for the UDP threads come first, then `tcpLoops` for the TCP loops.
  Handler(const Published<ServedZone>& zone, Policy policy, unsigned udpThreads, unsigned tcpLoops);

  // A datagram on UDP thread `thread`; the answer's size in `out`, 0 for none.
  size_t Datagram(unsigned thread, std::string_view msg, const sockaddr_storage& from, char* out,
                  size_t room);
  // A message on TCP loop `loop`; an empty reply for none.
  void Stream(unsigned loop, std::string_view msg, const sockaddr_storage& from,
              StreamReply& reply);
  // Signs the transfer message `msg` when the reply is signed.
  void Sign(StreamReply& reply, std::string& msg) const;

  const Counters& Count() const { return counters_; }
  const Policy& Settings() const { return policy_; }

 private:
  struct Context;
  size_t handle(Context& c, int parsed, char* out, StreamReply* reply);
  size_t answer(Context& c, char* out, size_t limit);
  size_t refuse(Context& c, char* out, std::string_view why);
  size_t transfer(Context& c, char* out, StreamReply* reply);
  size_t signAnswer(Context& c, char* out, size_t size, size_t room);

  const Published<ServedZone>& zone_;
  Policy policy_;
  unsigned udpThreads_;
  Counters counters_;
  std::vector<std::unique_ptr<RateLimiter>> limiters_;  // one per UDP thread
};

// Whether to log a refusal of `from` now: once per source and minute, across threads.
bool LogRefusalNow(const sockaddr_storage& from, uint64_t minute);

// The address of a socket address, v4-mapped IPv6 as IPv4.
IPAddr SocketIP(const sockaddr_storage& from);

}  // namespace morvane::dnsserver
