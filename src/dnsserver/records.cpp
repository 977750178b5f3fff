/*
 * Turns option text and the built zone's text records into wire-form records, and computes
 * differences between record sets. The parsers fill ZoneSettings, BuildRecords joins the apex from
 * those settings with the zone's records into one sorted, distinct list, and Difference and
 * Compose work on such lists. The set algorithms depend on that order, so a list that is not
 * sorted by RR's comparison gives wrong differences. Text that does not parse is reported as a
 * message or an empty optional, not thrown.
 */
#include "dnsserver/records.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

#include "dnsserver/wire.hpp"
#include "platform/asn.hpp"
#include "platform/text.hpp"

namespace morvane::dnsserver {

namespace {

using dnswire::Append16;
using dnswire::Append32;

// The words of `text` between blanks; with `commas`, commas separate too.
std::vector<std::string_view> words(std::string_view text, bool commas = false) {
  auto gap = [&](char c) { return c == ' ' || c == '\t' || (commas && c == ','); };
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && gap(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !gap(text[end])) ++end;
    // Blanks at the end of the text leave an empty range here, which must not become a word.
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "KEYTAG ALGORITHM DIGESTTYPE HEX..." (the digest may be split by blanks).
std::optional<std::string> dsData(std::string_view content) {
  auto w = words(content);
  if (w.size() < 4) return std::nullopt;
  auto tag = ParseCount(w[0], 65535), alg = ParseCount(w[1], 255), digest = ParseCount(w[2], 255);
  if (!tag || !alg || !digest) return std::nullopt;
  std::string out;
  // Key tag in network order, then one byte each for algorithm and digest type, then the digest:
  // "12345 8 2 AB CD" becomes 30 39 08 02 AB CD.
  Append16(out, static_cast<uint16_t>(*tag));
  out.push_back(static_cast<char>(*alg));
  out.push_back(static_cast<char>(*digest));
  std::string hex;
  // The pieces are joined before they are read in pairs, so a blank may even fall between the two
  // digits of one byte.
  for (size_t i = 3; i < w.size(); ++i) hex.append(w[i]);
  if (hex.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> addressData(std::string_view text, bool v6) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), buf) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(buf), v6 ? 16 : 4);
}

}  // namespace

// The bound is inclusive: with `most` 255, "255" is taken and "256" gives none.
std::optional<uint32_t> ParseCount(std::string_view text, uint32_t most) {
  auto v = ParseAsDigits(text);
  if (!v || *v > most) return std::nullopt;
  return v;
}

std::string ParseSOA(std::string_view text, ZoneSettings& s) {
  // Commas too, for a service manager that splits options at blanks.
  auto w = words(text, true);
  if (w.size() != 6) return "six fields: primary name, contact, refresh, retry, expire, minimum";
  auto m = dnswire::NameFromText(w[0]), r = dnswire::NameFromText(w[1]);
  if (!m) return "not a name: " + std::string(w[0]);
  if (!r) return "not a name: " + std::string(w[1]);
  // In the order of the text's last four fields, so word 2 + i belongs to entry i.
  uint32_t* fields[] = {&s.refresh, &s.retry, &s.expire, &s.minimum};
  for (size_t i = 0; i < 4; ++i) {
    auto v = ParseCount(w[2 + i], 0x7fffffff);
    if (!v) return "not a number of seconds: " + std::string(w[2 + i]);
    *fields[i] = *v;
  }
  // The names are stored last, but the numbers are written as they are read: after an error on the
  // third number the first two are already changed.
  s.mname = *m;
  s.rname = *r;
  return "";
}

// Each item is split at its first '=' into a host and an optional address. The host is added once
// however often it is named, and each address becomes a glue record of that host. The old list is
// cleared first, so after a problem the settings hold just the items before it, and perhaps the
// failing item's host.
std::string ParseApexNS(std::string_view text, ZoneSettings& s) {
  s.apexNS.clear();
  std::string problem;
  ForEachListed(text, [&](std::string_view item) {
    // The walk cannot be stopped from here, so items after the first problem are passed over and
    // its message is kept.
    if (!problem.empty()) return;
    const size_t eq = item.find('=');
    // Without '=' the position is npos and substr takes the whole item.
    auto host = dnswire::NameFromText(item.substr(0, eq));
    // A wire name of one byte is the root itself, which cannot be a name server's host here.
    if (!host || host->size() == 1) {
      problem = "not a host name: " + std::string(item);
      return;
    }
    auto known = std::find_if(s.apexNS.begin(), s.apexNS.end(),
                              [&](const ApexHost& h) { return h.name == *host; });
    // The iterator is taken from insert because growing the vector invalidates the old one.
    if (known == s.apexNS.end()) known = s.apexNS.insert(s.apexNS.end(), ApexHost{*host, {}});
    if (eq == std::string_view::npos) return;
    std::string_view addr = item.substr(eq + 1);
    // A colon occurs in IPv6 text and not in dotted IPv4, so it settles the family.
    const bool v6 = addr.find(':') != std::string_view::npos;
    auto data = addressData(addr, v6);
    if (!data) {
      problem = "not an address: " + std::string(addr);
      return;
    }
    known->glue.push_back(RR{*host, v6 ? dnswire::kAAAA : dnswire::kA, s.ttl, *data});
  });
  if (problem.empty() && s.apexNS.empty()) problem = "at least one name server";
  return problem;
}

// Types are compared exactly, case included. A type not handled here leaves `data` empty and so
// ends as none, the same as content that does not parse.
std::optional<RR> RecordFromText(std::string_view name, std::string_view type,
                                 std::string_view content, uint32_t ttl) {
  auto owner = dnswire::NameFromText(name);
  if (!owner) return std::nullopt;
  RR rr{*owner, 0, ttl, {}};
  std::optional<std::string> data;
  if (type == "NS") {
    rr.type = dnswire::kNS;
    data = dnswire::NameFromText(content);
  } else if (type == "A" || type == "AAAA") {
    rr.type = type == "A" ? dnswire::kA : dnswire::kAAAA;
    data = addressData(content, type == "AAAA");
  } else if (type == "DS") {
    rr.type = dnswire::kDS;
    data = dsData(content);
  }
  if (!data) return std::nullopt;
  rr.rdata = std::move(*data);
  return rr;
}

RR SOARecord(const ZoneSettings& s, uint32_t serial) {
  // Wire names end with their own zero byte, so the two can be joined without a separator. The
  // five numbers follow in the order the SOA format fixes.
  RR rr{std::string(1, '\0'), dnswire::kSOA, s.minimum, s.mname + s.rname};
  for (uint32_t v : {serial, s.refresh, s.retry, s.expire, s.minimum}) Append32(rr.rdata, v);
  return rr;
}

// `skipped` points into `zone.Records`, so the zone must outlive the result and its record list
// must not change meanwhile.
ZoneRecords BuildRecords(const DNSZone& zone, const ZoneSettings& s) {
  ZoneRecords out;
  out.records.reserve(zone.Records.size() + s.apexNS.size() * 2);
  const std::string root(1, '\0');
  for (const ApexHost& h : s.apexNS) {
    out.records.push_back(RR{root, dnswire::kNS, s.ttl, h.name});
    // Glue goes in as ordinary address records under the host's own name, where referrals and
    // address answers can both find it.
    out.records.insert(out.records.end(), h.glue.begin(), h.glue.end());
  }
  for (const DNSRecord& r : zone.Records) {
    auto rr = RecordFromText(r.Name, r.Type, r.Content, s.ttl);
    // The apex is the options' alone: a record owned by the root is not a delegation.
    if (!rr || (rr->owner == root && rr->type != dnswire::kA && rr->type != dnswire::kAAAA)) {
      out.skipped.push_back(&r);
      continue;
    }
    out.records.push_back(std::move(*rr));
  }
  std::sort(out.records.begin(), out.records.end());
  // Removes what the options and the zone both name, such as the same glue address; unique sees
  // only neighbours, so the sort must come first.
  out.records.erase(std::unique(out.records.begin(), out.records.end()), out.records.end());
  return out;
}

// The TTL is part of the comparison, so a record whose TTL alone changed appears once in `removed`
// and once in `added`.
Delta Difference(const std::vector<RR>& from, const std::vector<RR>& to) {
  Delta d;
  std::set_difference(from.begin(), from.end(), to.begin(), to.end(),
                      std::back_inserter(d.removed));
  std::set_difference(to.begin(), to.end(), from.begin(), from.end(), std::back_inserter(d.added));
  return d;
}

// `then` must start from the set that `first` ends with. A record added by `first` and removed by
// `then` ends in neither list, as does one removed and then added back.
Delta Compose(const Delta& first, const Delta& then) {
  // Removed: what first removed and then did not add back, and what then removed that first
  // had not added. Added: the mirror image.
  Delta d;
  std::vector<RR> a, b;
  std::set_difference(first.removed.begin(), first.removed.end(), then.added.begin(),
                      then.added.end(), std::back_inserter(a));
  std::set_difference(then.removed.begin(), then.removed.end(), first.added.begin(),
                      first.added.end(), std::back_inserter(b));
  // Both inputs are sorted, and set_union keeps the result sorted, as a later Compose needs.
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d.removed));
  // The buffers are used again below, and back_inserter appends to whatever they hold.
  a.clear();
  b.clear();
  std::set_difference(first.added.begin(), first.added.end(), then.removed.begin(),
                      then.removed.end(), std::back_inserter(a));
  std::set_difference(then.added.begin(), then.added.end(), first.removed.begin(),
                      first.removed.end(), std::back_inserter(b));
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d.added));
  return d;
}

}  // namespace morvane::dnsserver
