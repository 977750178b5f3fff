/*
 * Decides for each answer whether it is sent, dropped or sent truncated. The source address is
 * reduced to a network key, the key is hashed to one slot of a fixed table, and the slot's bucket
 * is refilled by the time passed before an answer is taken from it. Check changes the table
 * without a lock, so one limiter belongs to one thread.
 */
#include "dnsserver/rate_limit.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace morvane::dnsserver {

namespace {

// The source network as a key: the family in the top bits, then /24 or /56 of the address.
uint64_t networkKey(const sockaddr_storage& from) {
  const uint8_t* a;
  if (from.ss_family == AF_INET) {
    a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&from)->sin_addr);
    return (uint64_t{4} << 56) | (uint64_t{a[0]} << 16) | (uint64_t{a[1]} << 8) | a[2];
  }
  a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr);
  // An IPv4 client seen through an IPv6 socket gets the same key as over IPv4, so it has one
  // bucket, not two.
  if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a)))
    return (uint64_t{4} << 56) | (uint64_t{a[12]} << 16) | (uint64_t{a[13]} << 8) | a[14];
  uint64_t k = uint64_t{6} << 56;
  // Bytes 0 to 6 fill bits 55 down to 0, just below the family byte.
  for (int i = 0; i < 7; ++i) k |= uint64_t{a[i]} << (8 * (6 - i));
  return k;
}

uint64_t mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

RateLimiter::RateLimiter(uint32_t perSecond, uint32_t slip, size_t buckets)
    : perSecond_(perSecond), slip_(slip), table_(perSecond ? buckets : 0) {}

RateLimiter::Verdict RateLimiter::Check(const sockaddr_storage& from, uint64_t nowMs) {
  // Must come before the modulo below: without a limit the table is empty.
  if (perSecond_ == 0) return Verdict::Send;
  const uint64_t key = networkKey(from);
  Bucket& b = table_[mix(key) % table_.size()];
  const uint32_t full = perSecond_ * 1000;
  // An unused slot has key 0, which no network has because the family bits are set, so it counts
  // as new.
  if (b.key != key) {
    // A network not seen lately takes the slot with a full bucket.
    b = Bucket{key, nowMs, full, 0};
  } else {
    // Milliseconds times answers per second are thousandths of an answer: 250 ms at 20 per second
    // refill 5000, five answers.
    const uint64_t refill = (nowMs - b.lastMs) * perSecond_;
    b.tokensMilli = static_cast<uint32_t>(std::min<uint64_t>(full, b.tokensMilli + refill));
    b.lastMs = nowMs;
  }
  if (b.tokensMilli >= 1000) {
    b.tokensMilli -= 1000;
    return Verdict::Send;
  }
  ++b.limited;
  // With slip 2 the second, fourth and sixth limited answers go out truncated; testing slip first
  // avoids a modulo by zero.
  if (slip_ && b.limited % slip_ == 0) return Verdict::Slip;
  return Verdict::Drop;
}

}  // namespace morvane::dnsserver
