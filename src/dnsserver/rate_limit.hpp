// Response rate limiting for UDP: a token bucket per source network (/24 for IPv4, /56 for
// IPv6) in a fixed table per thread, so a flood from one source costs a bounded amount of
// memory and no lock. Over the limit most answers are dropped and every `slip`-th one goes
// out truncated, so that a real client whose address is forged by someone else still gets
// through over TCP.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane::dnsserver {

class RateLimiter {
 public:
  enum class Verdict { Send, Drop, Slip };

  // `perSecond` answers per second and network (0: no limit), a burst of as many; `slip` 0:
  // never truncated, 1: always, n: every n-th limited answer.
  RateLimiter(uint32_t perSecond, uint32_t slip, size_t buckets = 16384);

  // One answer to `from` at `nowMs` (a monotonic clock in milliseconds).
  Verdict Check(const sockaddr_storage& from, uint64_t nowMs);

 private:
  struct Bucket {
    uint64_t key = 0;
    uint64_t lastMs = 0;
    uint32_t tokensMilli = 0;  // thousandths of an answer
    uint32_t limited = 0;
  };
  uint32_t perSecond_, slip_;
  std::vector<Bucket> table_;
};

}  // namespace morvane::dnsserver
