/*
 * Keeps one account per registry object, finds it by name and writes it as JSON. While a set is
 * compiled, Add collects the accounts and Finish then builds the hash index that Find reads, so a
 * look-up before Finish finds nothing. For output, RoutesOf picks the accounts of a type, and
 * writeAccount prints either the entries an account points at or the reason for having none.
 * Accounts hold offsets and indexes instead of pointers, so they mean something only together with
 * the set they came from.
 */
#include "roa/routes.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <vector>

#include "platform/json.hpp"

namespace morvane {

namespace {

// The mask is the table size less one, and the size is a power of two, so the result is always a
// valid slot: with 8 slots the mask is 7, and a hash of 29 gives slot 5.
size_t slotOf(std::string_view name, size_t mask) {
  return std::hash<std::string_view>{}(name)&mask;
}

// Any type but "route6" reads as IPv4; callers pass only types that RoutesOf has accepted.
const std::vector<PrefixROA>& entriesOf(const ROA& set, std::string_view tname) {
  return tname == "route6" ? set.IPv6 : set.IPv4;
}

void appendEntries(json::Writer& j, const std::vector<PrefixROA>& list, const RouteAccount& a) {
  j.Key("entries");
  j.BeginArray();
  // First 10 and Count 3 print entries 10, 11 and 12. The size check ends the loop early if the
  // list is shorter than the account says.
  for (uint32_t i = a.First; i < a.First + a.Count && i < list.size(); ++i) {
    const PrefixROA& e = list[i];
    j.BeginObject();
    j.Key("prefix");
    j.String(e.Prefix);
    j.Key("maxLength");
    j.Uint(e.MaxLen);
    j.Key("asn");
    j.String(e.ASN);
    j.Key("bird");
    j.Bool(e.Exclusion == RoaExclusion::None);
    // The text is null for an entry the tables carry, which therefore gets no "reason" key.
    if (const char* why = ExclusionText(e.Exclusion)) {
      j.Key("reason");
      j.String(why);
    }
    j.EndObject();
  }
  j.EndArray();
}

// The reason of an object without entries, and what shows it: the governing rule and the
// list it is in, or the parser's error.
void appendReason(json::Writer& j, const ROA& set, const RouteAccounts& routes,
                  std::string_view tname, const RouteAccount& a) {
  // Without the attribute there was no prefix to keep, so the key is left out instead of printed
  // empty.
  if (a.Outcome != RouteOutcome::NoRoute) {
    j.Key("prefix");
    j.String(routes.Prefix(a));
  }
  j.Key("reason");
  j.String(RouteReason(a.Outcome, tname));
  if (a.Outcome == RouteOutcome::Unparsed) {
    std::string error;
    // The account does not store the parser's message. Parsing the kept prefix again recovers it,
    // and the parsed value is not needed.
    ParseCIDR(routes.Prefix(a), &error);
    j.Key("error");
    j.String(error);
  }
  // First is an index into Filters for these two outcomes only, so it must not be read as one for
  // the others.
  const bool ruled = a.Outcome == RouteOutcome::Denied || a.Outcome == RouteOutcome::BeyondMaxLen;
  if (ruled && a.First < set.Filters.size()) {
    const ROAFilter& rule = set.Filters[a.First];
    j.Key("filter");
    AppendFilterRule(j, rule);
    j.Key("filterList");
    j.String(rule.IPType == 6 ? "filter6.txt" : "filter.txt");
  }
}

void writeAccount(json::Writer& j, const ROA& set, const RouteAccounts& routes,
                  std::string_view tname, const RouteAccount& a) {
  j.BeginObject();
  j.Key("path");
  std::string path;
  path.reserve(tname.size() + 1 + a.NameSize);
  path.append(tname).append("/").append(routes.Name(a));
  j.String(path);
  if (a.Outcome == RouteOutcome::Entries)
    appendEntries(j, entriesOf(set, tname), a);
  else
    appendReason(j, set, routes, tname, a);
  j.EndObject();
}

}  // namespace

void RouteAccounts::Add(std::string_view name, RouteOutcome outcome, uint32_t first, uint32_t count,
                        std::string_view prefix) {
  RouteAccount& a = Objects.emplace_back();
  // An offset stays right when Texts reallocates as it grows, where a pointer would not.
  a.Text = static_cast<uint32_t>(Texts.size());
  a.NameSize = static_cast<uint16_t>(name.size());
  a.Outcome = outcome;
  a.First = first;
  a.Count = count;
  Texts.append(name);
  // The prefix directly follows the name, and its size replaces the count passed in. With 100
  // bytes in Texts, a name of 18 and a prefix of 12, Text is 100, the prefix begins at 118 and
  // Count is 12.
  if (outcome != RouteOutcome::Entries) {
    Texts.append(prefix);
    a.Count = static_cast<uint32_t>(prefix.size());
  }
}

void RouteAccounts::Finish() {
  Texts.shrink_to_fit();
  Objects.shrink_to_fit();
  // At most three quarters of the slots taken: a search probes two or three on average.
  const size_t n = Objects.size();
  // Six objects give 6 + 2 + 1 = 9, rounded up to 16 slots. The sum is always above n, so a slot
  // stays free and the probing loops here and in Find come to an end.
  Slots.assign(n == 0 ? 0 : std::bit_ceil(n + n / 3 + 1), 0);
  // Without objects this wraps around, but then the loop below does not run.
  const size_t mask = Slots.size() - 1;
  for (uint32_t i = 0; i < Objects.size(); ++i) {
    size_t s = slotOf(Name(Objects[i]), mask);
    while (Slots[s] != 0) s = (s + 1) & mask;
    Slots[s] = i + 1;
  }
}

// If a name was added twice, the account added first is found, as Finish places it earlier on the
// same probe path.
const RouteAccount* RouteAccounts::Find(std::string_view name) const {
  if (Slots.empty()) return nullptr;
  const size_t mask = Slots.size() - 1;
  // Some slots are always free, and a free one ends every search.
  for (size_t s = slotOf(name, mask); Slots[s] != 0; s = (s + 1) & mask) {
    const RouteAccount& a = Objects[Slots[s] - 1];
    if (Name(a) == name) return &a;
  }
  return nullptr;
}

const RouteAccounts* RoutesOf(const ROA& set, std::string_view tname) {
  if (tname == "route") return &set.IPv4Routes;
  if (tname == "route6") return &set.IPv6Routes;
  return nullptr;
}

const char* RouteReason(RouteOutcome o, std::string_view tname) {
  switch (o) {
    case RouteOutcome::Entries:
      return nullptr;
    case RouteOutcome::NoRoute:
      return tname == "route6" ? "no route6 attribute" : "no route attribute";
    case RouteOutcome::Unparsed:
      return "prefix not parsed";
    case RouteOutcome::NoRule:
      return "no filter rule covers the prefix";
    case RouteOutcome::Denied:
      return "denied by filter rule";
    case RouteOutcome::BeyondMaxLen:
      return "prefix longer than the filter rule's maximum length";
    // Shares the return after the switch, which also covers a value outside the enumeration.
    case RouteOutcome::NoOrigin:
      break;
  }
  return "no origin";
}

void AppendRouteAccount(std::string& out, const ROA& set, std::string_view tname,
                        const RouteAccount& a) {
  const RouteAccounts* routes = RoutesOf(set, tname);
  // An unknown type leaves the output untouched.
  if (!routes) return;
  json::Writer j(out);
  writeAccount(j, set, *routes, tname, a);
}

std::string RenderRejected(const ROA& set) {
  std::string out;
  json::Writer j(out);
  j.BeginArray();
  for (std::string_view tname : {"route", "route6"}) {
    const RouteAccounts& routes = *RoutesOf(set, tname);
    // Pointers are sorted, not the accounts: Slots holds indexes into Objects, whose order must
    // therefore stay as it is.
    std::vector<const RouteAccount*> rejected;
    for (const RouteAccount& a : routes.Objects)
      if (a.Outcome != RouteOutcome::Entries) rejected.push_back(&a);
    std::sort(rejected.begin(), rejected.end(), [&](const RouteAccount* x, const RouteAccount* y) {
      return routes.Name(*x) < routes.Name(*y);
    });
    for (const RouteAccount* a : rejected) writeAccount(j, set, routes, tname, *a);
  }
  j.EndArray();
  return out;
}

}  // namespace morvane
