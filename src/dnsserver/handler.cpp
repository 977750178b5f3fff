/*
 * Decides what to send back for one DNS message. Datagram and Stream each fill a Context, parse
 * the query and meet in handle(), which takes the current zone, verifies a signature and passes
 * the query to answer(), transfer() or refuse(). These write one message into the caller's buffer
 * and return its size, with 0 for nothing to write there. A zone transfer is the exception: it
 * fills the StreamReply with the prepared messages, and Sign is there to sign them one at a time.
 * Threads share the zone, the counters and the table of logged refusals, while each UDP thread has
 * its own rate limiter.
 */
#include "dnsserver/handler.hpp"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstring>

#include "dnsserver/answer.hpp"
#include "dnsserver/serial.hpp"
#include "platform/log.hpp"
#include "platform/net/udp.hpp"
#include "platform/serial.hpp"

namespace morvane::dnsserver {

namespace {

using dnswire::Query;

// The largest message that the two-byte length prefix of DNS over TCP can express.
constexpr size_t kTCPRoom = 65535;
constexpr size_t kRefusalSlots = 4096;

// Wall-clock time, because TSIG signatures carry seconds since the Unix epoch.
uint64_t unixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Monotonic, so that setting the system clock disturbs neither the rate limiter nor the minute
// used for refusal logging.
uint64_t steadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t addressHash(const IPAddr& ip) {
  uint64_t h = 1469598103934665603ULL ^ ip.Family;
  for (uint8_t b : ip.Bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

std::array<std::atomic<uint64_t>, kRefusalSlots>& refusalSlots() {
  static std::array<std::atomic<uint64_t>, kRefusalSlots> slots{};
  return slots;
}

// An empty list allows nobody.
bool allowed(const std::vector<IPNet>& nets, const IPAddr& ip) {
  for (const IPNet& n : nets)
    if (n.Contains(ip)) return true;
  return false;
}

}  // namespace

IPAddr SocketIP(const sockaddr_storage& from) {
  IPAddr ip;
  if (from.ss_family == AF_INET) {
    std::memcpy(ip.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, 4);
    return ip;
  }
  const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(a6)) {
    std::memcpy(ip.Bytes.data(), reinterpret_cast<const uint8_t*>(a6) + 12, 4);
    return ip;
  }
  ip.Family = 6;
  std::memcpy(ip.Bytes.data(), a6, 16);
  return ip;
}

bool LogRefusalNow(const sockaddr_storage& from, uint64_t minute) {
  const uint64_t h = addressHash(SocketIP(from));
  // The slot keeps the hash's upper half and the minute it was last logged in.
  const uint64_t mark = (h & 0xffffffff00000000ULL) | (minute & 0xffffffffULL);
  // The low 12 bits of the hash pick one of the 4096 slots. Sources that share a slot replace each
  // other's mark, which keeps the table at a fixed size.
  auto& slot = refusalSlots()[h % kRefusalSlots];
  uint64_t seen = slot.load(std::memory_order_relaxed);
  if (seen == mark) return false;
  // When several threads refuse the same source at once, one exchange succeeds and the others
  // return false. Relaxed order is enough, as no other data hangs on the slot.
  return slot.compare_exchange_strong(seen, mark, std::memory_order_relaxed);
}

// State of one message. `msg` and `from` borrow from the caller and are valid only during the
// call; `zone` keeps the zone alive even if a newer one is published meanwhile. `slot` is the
// index into the counters.
struct Handler::Context {
  unsigned slot;
  std::string_view msg;
  const sockaddr_storage& from;
  bool tcp;
  Query q;
  std::shared_ptr<const ServedZone> zone;
  std::optional<TSIGState> tsig;
};

Handler::Handler(const Published<ServedZone>& zone, Policy policy, unsigned udpThreads,
                 unsigned tcpLoops)
    : zone_(zone),
      policy_(std::move(policy)),
      udpThreads_(udpThreads),
      counters_(udpThreads + tcpLoops) {
  // Reads policy_, since the parameter has been moved from by now. Each limiter receives the full
  // rate, not a share of it.
  for (unsigned i = 0; i < udpThreads; ++i)
    limiters_.push_back(std::make_unique<RateLimiter>(policy_.ratePerSecond, policy_.slip));
}

size_t Handler::refuse(Context& c, char* out, std::string_view why) {
  counters_.Add(c.slot, kRefused);
  const uint64_t minute = steadyMs() / 60000;
  if (LogRefusalNow(c.from, minute)) {
    log::Info("DNS query refused", {{"remote", net::AddressText(c.from)},
                                    {"name", dnswire::NameToText(c.q.qname)},
                                    {"type", c.q.qtype},
                                    {"reason", why}});
  }
  return signAnswer(c, out, AnswerRcode(c.q, true, dnswire::kRefused, out), 512);
}

// With a signed request: the answer signed, or an error in an unsigned TSIG record.
size_t Handler::signAnswer(Context& c, char* out, size_t size, size_t room) {
  if (!c.tsig || !policy_.key) return size;
  // Signing lengthens the message, so it happens in a copy; `out` is written only once the signed
  // size is known to fit `room`.
  std::string msg(out, size);
  SignAnswer(*policy_.key, *c.tsig, msg, unixNow());
  if (msg.size() > room) return size;
  std::memcpy(out, msg.data(), msg.size());
  return msg.size();
}

size_t Handler::answer(Context& c, char* out, size_t limit) {
  Outcome outcome;
  size_t size = AnswerQuery(*c.zone, c.q, out, limit, outcome);
  // Indexed by the numeric value of Outcome, so the order must follow that enum.
  static constexpr Counter byOutcome[] = {kAnswers,  kReferrals, kNoData,
                                          kNXDomain, kTruncated, kFormErr};
  counters_.Add(c.slot, byOutcome[static_cast<int>(outcome)]);
  return signAnswer(c, out, size, c.tcp ? kTCPRoom : limit);
}

size_t Handler::transfer(Context& c, char* out, StreamReply* reply) {
  // The root name is a single zero byte on the wire, whereas "com" takes five bytes.
  if (c.q.qname.size() != 1) return refuse(c, out, "not a zone of this server");
  if (!allowed(policy_.allowTransfer, SocketIP(c.from))) {
    // refuse() adds kRefused as well, so a denied transfer shows in both counters.
    counters_.Add(c.slot, kTransfersRefused);
    return refuse(c, out, "transfer not allowed");
  }
  // handle() returns early on a failed check, so a tsig present here belongs to a verified
  // request.
  if (policy_.key && !c.tsig) {
    counters_.Add(c.slot, kTransfersRefused);
    return refuse(c, out, "transfer not signed");
  }
  const ServedZone& z = *c.zone;
  const Transfer* t = nullptr;
  if (c.q.qtype == dnswire::kIXFR) {
    if (!c.q.ixfrSerial) {
      counters_.Add(c.slot, kFormErr);
      return signAnswer(c, out, AnswerRcode(c.q, true, dnswire::kFormErr, out), 512);
    }
    // Up to date, or ahead of us: the current SOA alone says so. Over UDP that is all.
    if (!SerialBefore(*c.q.ixfrSerial, z.serial) || !reply) {
      counters_.Add(c.slot, kIXFR);
      // Asks for the SOA through a copy of the query, then restores the type in the question so
      // that the reply echoes IXFR. With the 12-byte header and the one-byte root name, that field
      // is at offset 13.
      Query soa = c.q;
      soa.qtype = dnswire::kSOA;
      Outcome outcome;
      size_t size = AnswerQuery(z, soa, out, c.tcp ? kTCPRoom : UDPLimit(c.q), outcome);
      dnswire::Put16(out + dnswire::kHeader + c.q.qname.size(), dnswire::kIXFR);
      return signAnswer(c, out, size, c.tcp ? kTCPRoom : UDPLimit(c.q));
    }
    t = z.IncrementalFrom(*c.q.ixfrSerial);
    counters_.Add(c.slot, t ? kIXFR : kIXFRFull);
  } else {
    if (!reply) return refuse(c, out, "full transfer over UDP");
    counters_.Add(c.slot, kAXFR);
  }
  // Reached without a transfer for AXFR, and for an IXFR whose starting serial has no stored
  // difference; both get the whole zone.
  if (!t) t = z.axfr.get();
  // `transfer` points into this zone, so the reply must own the zone until the last message is
  // sent.
  reply->zone = c.zone;
  reply->transfer = t;
  reply->id = c.q.id;
  reply->qtype = c.q.qtype;
  reply->tsig = c.tsig;
  log::Info("DNS zone transfer", {{"remote", net::AddressText(c.from)},
                                  {"type", c.q.qtype == dnswire::kAXFR ? "AXFR" : "IXFR"},
                                  {"from_serial", c.q.ixfrSerial.value_or(0)},
                                  {"serial", z.serial},
                                  {"incremental", t != z.axfr.get()},
                                  {"messages", t->size()}});
  return 0;
}

size_t Handler::handle(Context& c, int parsed, char* out, StreamReply* reply) {
  if (parsed == static_cast<int>(dnswire::Parsed::FormErr)) {
    counters_.Add(c.slot, kFormErr);
    return AnswerRcode(c.q, false, dnswire::kFormErr, out);
  }
  // Loaded once per message, so the whole answer comes from one zone.
  c.zone = zone_.load();
  if (!c.zone) return AnswerRcode(c.q, true, dnswire::kServFail, out);
  // Checked before opcode and class, so that the NOTIMP and REFUSED replies below can be signed
  // too.
  if (c.q.tsigAt) {
    if (!policy_.key) {
      counters_.Add(c.slot, kTSIGFailed);
      return AnswerRcode(c.q, true, dnswire::kNotAuth, out);
    }
    c.tsig = VerifyRequest(*policy_.key, c.msg, c.q.tsigAt, unixNow());
    if (c.tsig->error != kTSIGOk) {
      counters_.Add(c.slot, kTSIGFailed);
      // Shares its slots with refuse(): a source logged there this minute is not logged again
      // here.
      if (LogRefusalNow(c.from, steadyMs() / 60000)) {
        log::Info("DNS signature check failed",
                  {{"remote", net::AddressText(c.from)}, {"tsig_error", c.tsig->error}});
      }
      return signAnswer(c, out, AnswerRcode(c.q, true, dnswire::kNotAuth, out), 512);
    }
  }
  if (c.q.opcode != dnswire::kQuery) {
    counters_.Add(c.slot, kNotImp);
    return signAnswer(c, out, AnswerRcode(c.q, true, dnswire::kNotImp, out), 512);
  }
  if (c.q.qclass != dnswire::kClassIN) return refuse(c, out, "class other than IN");
  if (c.q.qtype == dnswire::kAXFR || c.q.qtype == dnswire::kIXFR) return transfer(c, out, reply);
  return answer(c, out, c.tcp ? kTCPRoom : UDPLimit(c.q));
}

size_t Handler::Datagram(unsigned thread, std::string_view msg, const sockaddr_storage& from,
                         char* out, size_t room) {
  (void)room;  // every answer fits the 4096 bytes the UDP service offers
  Context c{thread, msg, from, false, {}, nullptr, std::nullopt};
  counters_.Add(thread, kQueriesUDP);
  // Comes before parsing, so a dropped datagram costs little work.
  RateLimiter::Verdict v = limiters_[thread]->Check(from, steadyMs());
  if (v == RateLimiter::Verdict::Drop) {
    counters_.Add(thread, kRateDropped);
    return 0;
  }
  auto parsed = dnswire::ParseQuery(msg, c.q);
  if (parsed == dnswire::Parsed::Drop) return 0;
  if (v == RateLimiter::Verdict::Slip) {
    counters_.Add(thread, kRateSlipped);
    if (parsed != dnswire::Parsed::Ok) return 0;
    // An empty answer with TC set, no larger than needed, makes a real client retry over TCP,
    // where no rate limit applies. The flags are the 16 bits at offset 2.
    size_t size = AnswerRcode(c.q, true, dnswire::kNoError, out);
    dnswire::Put16(out + 2, static_cast<uint16_t>(dnswire::Get16(out + 2) | dnswire::kTC));
    return size;
  }
  return handle(c, static_cast<int>(parsed), out, nullptr);
}

void Handler::Stream(unsigned loop, std::string_view msg, const sockaddr_storage& from,
                     StreamReply& reply) {
  // TCP slots follow the UDP ones: with 4 UDP threads, loop 1 counts in slot 5.
  Context c{udpThreads_ + loop, msg, from, true, {}, nullptr, std::nullopt};
  counters_.Add(c.slot, kQueriesTCP);
  auto parsed = dnswire::ParseQuery(msg, c.q);
  if (parsed == dnswire::Parsed::Drop) return;
  // Grown to full size for handle() to write into, then cut to what was written; a transfer leaves
  // it empty.
  reply.message.resize(kTCPRoom);
  size_t size = handle(c, static_cast<int>(parsed), reply.message.data(), &reply);
  reply.message.resize(size);
}

// In a signed transfer each TSIG also covers the one before, so messages must be signed in sending
// order with the same reply.
void Handler::Sign(StreamReply& reply, std::string& msg) const {
  if (reply.tsig && policy_.key) SignAnswer(*policy_.key, *reply.tsig, msg, unixNow());
}

}  // namespace morvane::dnsserver
