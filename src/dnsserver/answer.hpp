// The answer to one query from a prepared zone: the request path of the listener. It looks the
// name up, copies the prepared sections behind the client's own question, patches the ID,
// flags and pointers, and adds an EDNS record when the query had one; nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dnsserver/served_zone.hpp"
#include "dnsserver/wire.hpp"

namespace morvane::dnsserver {

enum class Outcome { Answer, Referral, NoData, NXDomain, Truncated, Error };

// The largest answer a client takes over UDP: 512 bytes without EDNS, else what it offers,
// at most 1232 (no fragments on the paths of today).
size_t UDPLimit(const dnswire::Query& q);

// The answer to the query `q` parsed from `msg`, written to `out` (room for `limit` bytes,
// at least 512); its size. Over `limit` the answer is the truncated header and question.
size_t AnswerQuery(const ServedZone& zone, const dnswire::Query& q, char* out, size_t limit,
                   Outcome& outcome);

// An answer with `rcode` and no records: with the question when `q` was parsed whole, with
// EDNS when it had it. The size written to `out`, which has room for 512 bytes.
size_t AnswerRcode(const dnswire::Query& q, bool withQuestion, uint8_t rcode, char* out);

// The header flags of an answer to `q`: QR, its opcode, RD and CD as asked, and `flags`.
uint16_t AnswerFlags(const dnswire::Query& q, uint16_t flags);

}  // namespace morvane::dnsserver
