// The root zone as the listener serves it, prepared once per load: for every name the answer
// of each type it holds, for every delegation its referral (NS, DS and glue), the negative
// answers, the messages of a full transfer, and those of an incremental transfer from each
// serial still kept. Answering a query then costs a look-up, a copy and a few patches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dnsserver/records.hpp"
#include "dnsserver/wire.hpp"

namespace morvane::dnsserver {

// Answer, authority and additional sections prepared for a question whose name is `refLen`
// bytes long; a longer question that ends in the same name shifts every pointer by the
// difference.
struct Prepared {
  std::string tail;
  std::vector<uint16_t> pointers;  // offsets in `tail` of compression pointers
  uint16_t an = 0, ns = 0, ar = 0;
  uint16_t flags = 0;  // AA and the rcode
  uint16_t refLen = 1;
};

struct Node {
  bool cut = false;                                    // owns NS records and is not the apex
  Prepared referral;                                   // when cut
  std::vector<std::pair<uint16_t, Prepared>> answers;  // by type; kANY for all of them
};

// A full or incremental transfer: complete messages with ID 0 whose first one holds the
// question.
using Transfer = std::vector<std::string>;

struct Since {
  uint32_t from;
  Delta change;  // from `from` to the current serial
};

struct ServedZone {
  uint32_t serial = 0;
  std::string commit;
  ZoneSettings settings;
  std::vector<RR> records;  // without the SOA
  size_t delegations = 0;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Node, Hash, std::equal_to<>> nodes;
  Prepared nodata, nxdomain;  // for the root as question name
  std::shared_ptr<const Transfer> axfr;
  std::deque<Since> history;                                               // latest serial first
  std::vector<std::pair<uint32_t, std::shared_ptr<const Transfer>>> ixfr;  // by `from`

  // The incremental transfer from `serial`; none when it is not kept.
  const Transfer* IncrementalFrom(uint32_t serial) const;
};

// What a build keeps of the loads before it.
struct Keep {
  size_t depth = 16;  // serials an incremental transfer may start from
};

// The zone of `records` with `serial`; the differences from the serials that `previous`
// kept, and from `previous` itself, are carried on when the serial moved. A difference larger
// than the zone is dropped: a full transfer is smaller.
std::shared_ptr<const ServedZone> BuildServedZone(ZoneRecords records, const ZoneSettings& settings,
                                                  uint32_t serial, std::string commit,
                                                  const ServedZone* previous, Keep keep);

// The messages that send `sequence` as the answer to a question for the root of `qtype`.
Transfer TransferMessages(uint16_t qtype, const std::vector<const RR*>& sequence);

}  // namespace morvane::dnsserver
