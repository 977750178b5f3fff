#include "dnsserver/answer.hpp"

#include <algorithm>
#include <cstring>

namespace morvane::dnsserver {

namespace {

using dnswire::Put16;

constexpr size_t kOPTSize = 11;
constexpr uint16_t kOurUDPSize = 1232;

// The prepared answer for the lower-case name `name`: the highest delegation above it or at
// it wins, as a resolver descending from the root meets it first.
const Prepared* find(const ServedZone& z, std::string_view name, uint16_t qtype, Outcome& outcome) {
  uint8_t starts[128];
  int labels = 0;
  for (size_t at = 0; at < name.size() && name[at] != 0; at += static_cast<uint8_t>(name[at]) + 1)
    starts[labels++] = static_cast<uint8_t>(at);
  const Node* node = nullptr;
  for (int i = labels - 1; i >= 0; --i) {
    auto found = z.nodes.find(name.substr(starts[i]));
    if (found == z.nodes.end()) {
      outcome = Outcome::NXDomain;
      return &z.nxdomain;
    }
    node = &found->second;
    if (!node->cut) continue;
    // The delegation-signer records at a delegation are the parent's: answered, not referred.
    if (i == 0 && qtype == dnswire::kDS) break;
    outcome = Outcome::Referral;
    return &node->referral;
  }
  if (!node) {
    auto root = z.nodes.find(name);
    if (root == z.nodes.end()) return &z.nxdomain;
    node = &root->second;
  }
  for (const auto& [type, prepared] : node->answers) {
    if (type != qtype) continue;
    outcome = Outcome::Answer;
    return &prepared;
  }
  outcome = Outcome::NoData;
  return &z.nodata;
}

size_t appendOPT(char* out, size_t at, uint8_t extendedRcode) {
  char* p = out + at;
  p[0] = 0;
  Put16(p + 1, dnswire::kOPT);
  Put16(p + 3, kOurUDPSize);
  p[5] = static_cast<char>(extendedRcode);
  std::memset(p + 6, 0, 5);
  return at + kOPTSize;
}

// Header and question of an answer, the question as the client wrote it.
size_t header(const dnswire::Query& q, uint16_t flags, char* out) {
  Put16(out, q.id);
  Put16(out + 2, flags);
  Put16(out + 4, 1);
  std::memset(out + 6, 0, 6);
  std::memcpy(out + dnswire::kHeader, q.qname.data(), q.qname.size());
  char* t = out + dnswire::kHeader + q.qname.size();
  Put16(t, q.qtype);
  Put16(t + 2, q.qclass);
  return dnswire::kHeader + q.qname.size() + 4;
}

}  // namespace

uint16_t AnswerFlags(const dnswire::Query& q, uint16_t flags) {
  return static_cast<uint16_t>(dnswire::kQR | (q.opcode << 11) |
                               (q.flags & (dnswire::kRD | dnswire::kCD)) | flags);
}

size_t UDPLimit(const dnswire::Query& q) {
  if (!q.edns) return 512;
  return std::clamp<size_t>(q.udpSize, 512, kOurUDPSize);
}

size_t AnswerRcode(const dnswire::Query& q, bool withQuestion, uint8_t rcode, char* out) {
  size_t at = dnswire::kHeader;
  if (withQuestion) {
    at = header(q, AnswerFlags(q, rcode), out);
  } else {
    Put16(out, q.id);
    Put16(out + 2, AnswerFlags(q, rcode));
    std::memset(out + 4, 0, 8);
  }
  if (!withQuestion || !q.edns) return at;
  Put16(out + 10, 1);
  return appendOPT(out, at, 0);
}

size_t AnswerQuery(const ServedZone& z, const dnswire::Query& q, char* out, size_t limit,
                   Outcome& outcome) {
  if (q.edns && q.ednsVersion > 0) {
    // BADVERS: rcode 16, whose upper bits travel in the EDNS record.
    outcome = Outcome::Error;
    size_t at = header(q, AnswerFlags(q, 0), out);
    Put16(out + 10, 1);
    return appendOPT(out, at, 1);
  }
  char name[256];
  std::memcpy(name, q.qname.data(), q.qname.size());
  dnswire::LowerName(name, q.qname.size());
  const Prepared* p = find(z, std::string_view(name, q.qname.size()), q.qtype, outcome);

  size_t at = header(q, AnswerFlags(q, p->flags), out);
  const size_t opt = q.edns ? kOPTSize : 0;
  if (at + p->tail.size() + opt > limit) {
    outcome = Outcome::Truncated;
    Put16(out + 2, AnswerFlags(q, dnswire::kTC | (p->flags & dnswire::kAA)));
    if (!q.edns) return at;
    Put16(out + 10, 1);
    return appendOPT(out, at, 0);
  }
  char* tail = out + at;
  std::memcpy(tail, p->tail.data(), p->tail.size());
  // The question is longer than the name the answer was prepared for by `shift` bytes.
  const uint16_t shift = static_cast<uint16_t>(q.qname.size() - p->refLen);
  if (shift)
    for (uint16_t ptr : p->pointers)
      Put16(tail + ptr, static_cast<uint16_t>(dnswire::Get16(tail + ptr) + shift));
  Put16(out + 6, p->an);
  Put16(out + 8, p->ns);
  Put16(out + 10, static_cast<uint16_t>(p->ar + (q.edns ? 1 : 0)));
  at += p->tail.size();
  return q.edns ? appendOPT(out, at, 0) : at;
}

}  // namespace morvane::dnsserver
