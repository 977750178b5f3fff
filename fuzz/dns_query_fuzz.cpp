// A datagram or a TCP frame to the DNS listener, against a small prepared root zone, through
// the handler as the transports call it (transfers allowed, a key configured, no rate limit).
// Properties, beyond not crashing:
// - an answer is never longer than the room the transport gave, and over UDP never longer
//   than the client's limit;
// - an answer carries the query's ID, has QR set and at most one question;
// - a query that parses gets an answer, over TCP as well as UDP, that the codec reads back:
//   every section's records are within the message, and the question is the one asked;
// - an accepted transfer names messages of the zone, the first one with the question.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dnsserver/answer.hpp"
#include "dnsserver/handler.hpp"

namespace {

using namespace morvane;
using namespace morvane::dnsserver;

void check(bool ok) {
  if (!ok) std::abort();
}

const Published<ServedZone>& zone() {
  static Published<ServedZone>* z = [] {
    auto* p = new Published<ServedZone>;
    ZoneSettings s;
    ParseSOA("a.root. hostmaster.kyvo. 3600 600 1209600 300", s);
    ParseApexNS("a.root=172.20.0.1,b.root", s);
    DNSZone dz;
    dz.AddRecord("kyvo", "NS", "a.delegation-servers.kyvo.", "");
    dz.AddRecord("a.delegation-servers.kyvo", "A", "172.20.0.53", "");
    dz.AddRecord("kyvo", "DS", "19086 13 2 e323ce54", "");
    dz.AddRecord("lab", "NS", "ns6.lab.", "");
    dz.AddRecord("ns6.lab", "AAAA", "fd42:1ab::1", "");
    auto v1 = BuildServedZone(BuildRecords(dz, s), s, 10, "a", nullptr, {});
    dz.AddRecord("hack", "NS", "ns1.hack.example.", "");
    p->publish(BuildServedZone(BuildRecords(dz, s), s, 11, "b", v1.get(), {}));
    return p;
  }();
  return *z;
}

Handler& handler() {
  static Handler* h = [] {
    Policy policy;
    policy.allowTransfer.push_back(IPNet{});  // everything
    std::string error;
    policy.key = ParseTSIGKey("key \"k\" { algorithm hmac-sha256; secret \"c2VjcmV0\"; };", error);
    return new Handler(zone(), policy, 1, 1);
  }();
  return *h;
}

// Walks the records of an answer; false when they do not fit the message.
bool wellFormed(std::string_view m) {
  if (m.size() < dnswire::kHeader) return false;
  size_t at = dnswire::kHeader;
  if (dnswire::Get16(m.data() + 4) > 1) return false;
  if (dnswire::Get16(m.data() + 4) == 1) {
    auto end = dnswire::SkipName(m, at);
    if (!end || !dnswire::ReadName(m, at) || *end + 4 > m.size()) return false;
    at = *end + 4;
  }
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0, n = dnswire::Get16(m.data() + 6 + 2 * s); i < n; ++i) {
      auto end = dnswire::SkipName(m, at);
      if (!end || !dnswire::ReadName(m, at) || *end + 10 > m.size()) return false;
      at = *end + 10 + dnswire::Get16(m.data() + *end + 8);
      if (at > m.size()) return false;
    }
  }
  return at == m.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  sockaddr_storage from{};
  from.ss_family = AF_INET;
  dnswire::Query q;
  const bool parses = dnswire::ParseQuery(msg, q) == dnswire::Parsed::Ok;

  char out[4096];
  size_t n = handler().Datagram(0, msg, from, out, sizeof out);
  check(n <= sizeof out);
  if (n) {
    std::string_view a(out, n);
    check(dnswire::Get16(out) == dnswire::Get16(msg.data()));
    check(dnswire::Get16(out + 2) & dnswire::kQR);
    check(wellFormed(a));
    if (parses && !q.tsigAt) check(n <= UDPLimit(q));
  }
  if (parses) check(n > 0);

  StreamReply reply;
  handler().Stream(0, msg, from, reply);
  if (reply.transfer) {
    check(reply.zone && !reply.transfer->empty());
    for (const std::string& m : *reply.transfer) check(wellFormed(m));
    check(dnswire::Get16(reply.transfer->front().data() + 4) == 1);
    return 0;
  }
  if (parses) check(!reply.message.empty());
  if (!reply.message.empty()) {
    check(wellFormed(reply.message));
    check(dnswire::Get16(reply.message.data()) == dnswire::Get16(msg.data()));
  }
  if (parses && !reply.message.empty() && dnswire::Get16(reply.message.data() + 4) == 1) {
    auto asked = dnswire::ReadName(msg, dnswire::kHeader);
    auto answered = dnswire::ReadName(reply.message, dnswire::kHeader);
    check(asked && answered && *asked == *answered);
  }
  return 0;
}
