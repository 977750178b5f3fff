// The root zone's records in wire form: the apex (SOA and NS from the options) and the
// delegations of one built root zone, each record canonical (lower-case uncompressed names),
// sorted and without duplicates, so that the same commit gives the same bytes everywhere; and
// the differences between two such sets, which incremental transfers send.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/zone.hpp"

namespace morvane::dnsserver {

struct RR {
  std::string owner;  // wire form
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string rdata;  // names in it uncompressed

  auto operator<=>(const RR&) const = default;
};

struct ApexHost {
  std::string name;  // wire form
  std::vector<RR> glue;
};

// What the options say about the apex.
struct ZoneSettings {
  std::string mname, rname;  // wire form
  uint32_t refresh = 3600, retry = 600, expire = 1209600, minimum = 3600;
  uint32_t ttl = 3600;  // of every record but the SOA, whose TTL is `minimum`
  std::vector<ApexHost> apexNS;
};

// "MNAME RNAME REFRESH RETRY EXPIRE MINIMUM", separated by blanks or commas; the problem as text,
// empty on success.
std::string ParseSOA(std::string_view text, ZoneSettings& settings);
// "host[=address],host[=address]..."; a host named twice gets each address as glue.
std::string ParseApexNS(std::string_view text, ZoneSettings& settings);

// Decimal digits (no sign, no blank) of a value up to `most`; none for anything else.
std::optional<uint32_t> ParseCount(std::string_view text, uint32_t most);

// A record from the root zone's text fields (owner, "NS"/"A"/"AAAA"/"DS", content); none when
// a field is not valid in its type.
std::optional<RR> RecordFromText(std::string_view name, std::string_view type,
                                 std::string_view content, uint32_t ttl);

// The SOA record with `serial`.
RR SOARecord(const ZoneSettings& settings, uint32_t serial);

struct ZoneRecords {
  std::vector<RR> records;                // sorted, distinct; no SOA
  std::vector<const DNSRecord*> skipped;  // records of the built zone that are not valid DNS
};
// The apex NS with their glue and every valid record of `zone`.
ZoneRecords BuildRecords(const DNSZone& zone, const ZoneSettings& settings);

struct Delta {
  std::vector<RR> removed, added;  // both sorted; no record in both
  size_t size() const { return removed.size() + added.size(); }
};
// What turns the sorted set `from` into the sorted set `to`.
Delta Difference(const std::vector<RR>& from, const std::vector<RR>& to);
// `first` followed by `then`, as one net difference.
Delta Compose(const Delta& first, const Delta& then);

}  // namespace morvane::dnsserver
