/*
 * Reads the ROA filters of a request and tests entries against them. ParseRoaSelection gathers the
 * query values, and its two helpers fill the lists and Key together, so the key spells out what
 * the lists hold. Selects then works on the parsed lists alone, with EntryOrigin giving it the
 * number to compare.
 */
#include "roa/select.hpp"

#include <algorithm>

#include "platform/asn.hpp"
#include "platform/text.hpp"

namespace morvane {

namespace {

// Whether `outer` equals or covers `inner`, in one family.
bool covers(const IPNet& outer, const IPNet& inner) {
  // The family is tested first because prefix lengths compare only within one family; a /8 can
  // cover a /24, not the reverse.
  return outer.Addr.Family == inner.Addr.Family && outer.Bits <= inner.Bits &&
         outer.Contains(inner.Addr);
}

bool parseASNs(const std::vector<std::string>& values, RoaSelection& s, std::string& error) {
  for (const std::string& v : values) {
    std::optional<uint32_t> n = ParseAsn(v);
    if (!n) {
      error = "asn: not an AS number: " + v;
      return false;
    }
    s.ASNs.push_back(*n);
    s.Key += "asn=";
    AppendNumber(s.Key, *n);
    s.Key += '&';
  }
  return true;
}

bool parsePrefixes(const std::vector<std::string>& values, RoaSelection& s, std::string& error) {
  for (const std::string& v : values) {
    std::optional<CIDR> c = ParseCIDR(v);
    if (!c) {
      error = "prefix: not an address prefix: " + v;
      return false;
    }
    s.Prefixes.push_back(c->Net);
    s.Key += "prefix=" + FormatIP(c->Net.Addr) + "/";
    AppendNumber(s.Key, c->Net.Bits);
    s.Key += '&';
  }
  return true;
}

}  // namespace

bool RoaSelection::Selects(const PrefixROA& e) const {
  if (!ASNs.empty()) {
    std::optional<uint32_t> origin = EntryOrigin(e);
    if (!origin || std::find(ASNs.begin(), ASNs.end(), *origin) == ASNs.end()) return false;
  }
  if (Prefixes.empty()) return true;
  // An unparsed entry fails a prefix filter, though an ASN filter alone can still select it.
  if (e.Exclusion == RoaExclusion::Unparsed) return false;
  for (const IPNet& p : Prefixes) {
    if (covers(e.Net, p) || (MoreSpecifics && covers(p, e.Net))) return true;
  }
  return false;
}

std::optional<RoaSelection> ParseRoaSelection(const http::Request& r, std::string& error) {
  error.clear();
  if (r.rawQuery.empty()) return std::nullopt;
  std::vector<std::string> asns = r.QueryValues("asn");
  std::vector<std::string> prefixes = r.QueryValues("prefix");
  const bool more = r.HasQuery("more-specifics");
  if (asns.empty() && prefixes.empty() && !more) return std::nullopt;
  RoaSelection s;
  if (!parseASNs(asns, s, error) || !parsePrefixes(prefixes, s, error)) return std::nullopt;
  // Selects consults MoreSpecifics only against a listed prefix, so alone the flag would narrow
  // nothing.
  if (more && prefixes.empty()) {
    error = "more-specifics: needs a prefix";
    return std::nullopt;
  }
  s.MoreSpecifics = more;
  if (more) s.Key += "more-specifics";
  return s;
}

std::optional<uint32_t> EntryOrigin(const PrefixROA& e) {
  if (e.Exclusion == RoaExclusion::None) return e.Origin;
  if (e.ASN.size() <= 2) return std::nullopt;
  // The size check above leaves at least one character after the two dropped here: AS64500 is read
  // as 64500.
  return ParseAsDigits(std::string_view(e.ASN).substr(2));
}

}  // namespace morvane
