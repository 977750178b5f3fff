/*
 * Turns a parsed query into answer text, in the RIPE or the IRRd dialect. AnswerLine strips the
 * line end, checks the characters, picks the dialect by a leading "!" and passes the parsed query
 * to AnswerRipe or AnswerIrr. These look objects up in the LookupEngine, drop those of sources not
 * selected, and write short replies straight to `out`; long results go into `rest` as a Tail.
 * Whoever calls them must then measure and write that Tail, as Finish does, or the answer stays
 * incomplete. The source selection in SessionState is the only state that passes from one
 * IRRd-style command to the next.
 */
#include "whois/answer.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/asn.hpp"
#include "platform/text.hpp"
#include "whois/versions.hpp"

namespace morvane::whois {

namespace {

// An empty list selects every source, which is why both "-a" and a session without "!s" are
// expressed as an empty list. Case does not matter here, unlike in unknownSource.
bool selected(const std::vector<std::string>& sources, const RegObject& o) {
  if (sources.empty()) return true;
  std::string_view s = LookupEngine::SourceOf(o);
  return std::any_of(sources.begin(), sources.end(),
                     [&](const std::string& x) { return EqualFold(x, s); });
}

// The comparison is exact, so `types` must already be in the registry's spelling; ParseRipe lowers
// the case of what -T gives.
bool typeSelected(const std::vector<std::string>& types, const RegObject& o) {
  if (types.empty()) return true;
  std::string_view t = o.Type();
  return std::find(types.begin(), types.end(), t) != types.end();
}

// A source that no object carries is an error, so a misspelt -s does not read as "nothing".
std::string unknownSource(const LookupEngine& e, const std::vector<std::string>& sources) {
  // The binary search needs e.Sources() in ascending order and compares case exactly, so callers
  // pass names already in upper case.
  for (const auto& s : sources)
    if (!std::binary_search(e.Sources().begin(), e.Sources().end(), s)) return s;
  return {};
}

// A range "first - last" of two addresses of one family, as inetnum objects write their
// first line.
bool isRange(std::string_view text, std::optional<IPAddr>* first = nullptr,
             std::optional<IPAddr>* last = nullptr) {
  size_t dash = text.find(" - ");
  if (dash == std::string_view::npos) return false;
  auto a = ParseIP(text.substr(0, dash));
  auto b = ParseIP(text.substr(dash + 3));
  if (!a || !b || a->Family != b->Family) return false;
  if (first) *first = a;
  if (last) *last = b;
  return true;
}

// The prefix that a range spans exactly; none when the range is not one prefix. Every address
// object of this registry is a prefix, so no other range names one.
std::optional<IPNet> parseRange(std::string_view text) {
  std::optional<IPAddr> first, last;
  if (!isRange(text, &first, &last)) return std::nullopt;
  // The length is where the two addresses part; below it first must be all zero bits and
  // last all one bits.
  const unsigned width = first->Width();
  unsigned len = 0;
  // Bit 0 is the highest bit of the first byte, so bits are numbered as prefix lengths count them.
  auto bit = [](const IPAddr& a, unsigned i) { return (a.Bytes[i / 8] >> (7 - i % 8)) & 1; };
  while (len < width && bit(*first, len) == bit(*last, len)) ++len;
  // Two equal addresses leave nothing to check here and give a prefix of full length. A range
  // written backwards fails at the first bit that differs, where first has the 1.
  for (unsigned i = len; i < width; ++i)
    if (bit(*first, i) != 0 || bit(*last, i) != 1) return std::nullopt;
  return IPNet{*first, static_cast<uint8_t>(len)};
}

// Reads a range, a prefix or a single address, which becomes a prefix of full length (/32 or
// /128). None means that the text is no address or that it is a range that is not one prefix;
// AnswerRipe tells the two apart with isRange.
std::optional<IPNet> parseAddress(std::string_view text) {
  if (auto range = parseRange(text)) return range;
  if (text.find('/') != std::string_view::npos) {
    auto c = ParseCIDR(text);
    if (!c) return std::nullopt;
    return c->Net;
  }
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return IPNet{*ip, static_cast<uint8_t>(ip->Width())};
}

// Objects are told apart by pointer, not by content, and stay in the order in which they were
// first found.
void appendDedup(std::vector<const RegObject*>& out, std::unordered_set<const RegObject*>& seen,
                 const RegObject* o) {
  if (seen.insert(o).second) out.push_back(o);
}

// The length counts the line feed after the data but not the closing "C" line: the 23 characters
// of "morvane whois service 1" are announced as A24.
void irrData(std::string& out, std::string_view data) {
  out += 'A';
  out += std::to_string(data.size() + 1);
  out += '\n';
  out += data;
  out += "\nC\n";
}

// `text` must be a single line, since the line feed ends the reply.
void irrError(std::string& out, std::string_view text) {
  out += "F ";
  out += text;
  out += '\n';
}

// Only the "D" of an empty list is written here. Otherwise `out` stays as it is and the whole
// framed reply comes from `rest`, so a caller must not write anything of its own before or after.
Outcome irrList(std::string& out, std::vector<std::string> items, size_t cap, Tail& rest) {
  if (items.empty()) {
    out += "D\n";
    return Outcome::NotFound;
  }
  rest = Tail::IrrList(std::move(items), cap);
  return Outcome::Found;
}

// The counterpart of irrList for whole objects, with the same split between `out` and `rest`. The
// Tail is given pointers, so the objects must stay alive until it has been written.
Outcome irrObjects(std::string& out, std::vector<const RegObject*> objects, size_t cap,
                   Tail& rest) {
  if (objects.empty()) {
    out += "D\n";
    return Outcome::NotFound;
  }
  rest = Tail::IrrObjects(std::move(objects), cap);
  return Outcome::Found;
}

// Uses only the prefix of each hit, which lets irrSetPrefixes pass hits that have no object.
std::vector<std::string> prefixTexts(const std::vector<PrefixHit>& hits) {
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(FormatIP(h.net.Addr) + "/" + std::to_string(h.net.Bits));
  return out;
}

// Prefixes of the routes of every AS of a set (as-set), or the set's own prefixes
// (route-set), of the families asked for.
Outcome irrSetPrefixes(const LookupEngine& e, const IrrQuery& q, const SessionState& state,
                       std::string& out, size_t cap, Tail& rest) {
  // A leading digit limits the answer to one family: "4AS-EXAMPLE" looks up AS-EXAMPLE and
  // collects IPv4 prefixes only. Without a digit both families are collected.
  bool v4 = true, v6 = true;
  std::string_view name = q.arg;
  if (!name.empty() && (name[0] == '4' || name[0] == '6')) {
    v4 = name[0] == '4';
    v6 = name[0] == '6';
    name.remove_prefix(1);
  }
  // Trimmed after the digit is removed, so that "4 AS-EXAMPLE" names the same set, and a digit
  // alone counts as a missing name.
  name = TrimBlanks(name);
  // bgpq4 sends a bare !a to learn whether the server knows the command, and uses it only
  // when the answer is exactly this text.
  if (name.empty()) {
    irrError(out, "Missing required set name for A query");
    return Outcome::Bad;
  }
  const RegObject* set = e.FindSet(name);
  if (!set || !selected(state.sources, *set)) {
    out += "D\n";
    return Outcome::NotFound;
  }
  SetExpansion x = e.Expand(*set, true);
  // Too deep a nesting is answered with an error and not with the members found so far, because a
  // partial prefix list would look like a complete one.
  if (x.depthExceeded) {
    irrError(out, "set nesting deeper than " + std::to_string(kSetDepthLimit) + " levels");
    return Outcome::Bad;
  }
  std::vector<PrefixHit> hits;
  for (std::string_view m : x.members) {
    // A member is tried as an AS number first and then as an address or prefix. One that is
    // neither adds nothing to the answer.
    if (auto asn = ParseAsn(m)) {
      for (uint8_t f : {uint8_t{4}, uint8_t{6}}) {
        if ((f == 4 && !v4) || (f == 6 && !v6)) continue;
        // The selection applies to each route as well as to the set: a set from a selected source
        // does not bring in routes from other sources.
        for (const auto& h : e.RoutesByOrigin(*asn, f))
          if (selected(state.sources, *h.object)) hits.push_back(h);
      }
    } else if (auto net = parseAddress(m)) {
      if ((net->Addr.Family == 4 && v4) || (net->Addr.Family == 6 && v6))
        hits.push_back({nullptr, *net});
    }
  }
  // Orders IPv4 before IPv6, then by address, then shorter prefixes before longer ones.
  auto key = [](const PrefixHit& h) {
    return std::make_tuple(h.net.Addr.Family, h.net.Addr.Bytes, h.net.Bits);
  };
  // std::unique removes only neighbours that are equal, so the sort has to come first. Duplicates
  // arise when, for example, two members of the set originate the same prefix.
  std::sort(hits.begin(), hits.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
  hits.erase(
      std::unique(hits.begin(), hits.end(), [&](auto& a, auto& b) { return key(a) == key(b); }),
      hits.end());
  // The set exists but yields no prefix, which is a success without data ("C"). irrList would
  // answer "D", the reply for a set that was not found.
  if (hits.empty()) {
    out += "C\n";
    return Outcome::Found;
  }
  return irrList(out, prefixTexts(hits), cap, rest);
}

}  // namespace

Outcome AnswerRipe(const LookupEngine& e, const RipeQuery& q, std::string& out, size_t cap,
                   Tail& rest) {
  // Version queries without a search key are not sent on; they end at the "no search key" error
  // below, unless -q is answered first.
  if (q.versions != VersionQuery::None && !q.search.empty()) return AnswerVersions(q, out, cap);
  // `out` may already hold text, so the size of this answer is counted from here.
  const size_t start = out.size();
  if (!q.info.empty()) {
    AppendBanner(out);
    if (q.info == "version") {
      out += "% morvane whois service 1\n";
    } else if (q.info == "sources") {
      for (const auto& s : e.Sources()) out += s + ":3:N:0-0\n";
    } else {
      // What remains is "types", as ParseRipe refuses other values of -q.
      std::vector<std::string_view> types;
      for (const auto& [name, t] : e.Reg().Types)
        if (name != "schema") types.push_back(name);
      std::sort(types.begin(), types.end());
      for (auto t : types) {
        out += t;
        out += '\n';
      }
    }
    out += '\n';
    return Outcome::Found;
  }
  if (q.search.empty()) {
    AppendRipeError(out, 106, "no search key specified");
    return Outcome::Bad;
  }
  // With -a the list is emptied before it is checked, so an unknown name given to -s as well
  // causes no error.
  std::vector<std::string> sources = q.allSources ? std::vector<std::string>{} : q.sources;
  if (auto bad = unknownSource(e, sources); !bad.empty()) {
    AppendRipeError(out, 102, "unknown source " + bad);
    return Outcome::Bad;
  }
  for (const auto& t : q.types) {
    if (!e.Reg().FindType(t)) {
      AppendRipeError(out, 103, "unknown object type " + t);
      return Outcome::Bad;
    }
  }

  std::vector<const RegObject*> objects;
  std::unordered_set<const RegObject*> seen;
  if (!q.inverse.empty()) {
    // Several attributes widen the search: an object is found when any of them holds the key, and
    // one that matches under two attributes is listed once.
    for (const auto& attr : q.inverse) {
      if (!e.InverseIndexed(attr)) {
        AppendRipeError(out, 104, "attribute " + attr + " is not indexed for inverse look-ups");
        return Outcome::Bad;
      }
      for (const auto& entry : e.Inverse(attr, q.search))
        if (typeSelected(q.types, *entry.object)) appendDedup(objects, seen, entry.object);
    }
  } else if (auto net = parseAddress(q.search)) {
    // Without a scope flag an address query asks for the most specific match. Each address type is
    // looked up on its own, so one query can return objects of several types.
    AddressScope scope = q.scope.value_or(AddressScope::MostSpecific);
    for (std::string_view type : LookupEngine::kAddressTypes) {
      if (!q.types.empty() && std::find(q.types.begin(), q.types.end(), type) == q.types.end())
        continue;
      for (const auto& h : e.ByPrefix(*net, scope, type)) appendDedup(objects, seen, h.object);
    }
  } else if (isRange(q.search)) {
    // Found nothing, as a range that is not one prefix covers no object exactly.
  } else if (q.scope) {
    // The range test comes before this one, so a range that is not one prefix gets "no entries
    // found" even with a scope flag.
    AppendRipeError(out, 115,
                    "invalid search key: -x, -l, -L, -m and -M need an address or prefix");
    return Outcome::Bad;
  } else {
    for (const RegObject* o : e.ByKey(q.search))
      if (typeSelected(q.types, *o)) appendDedup(objects, seen, o);
  }
  // One filter after all the branches, so that inverse, address and key look-ups obey the sources
  // alike.
  std::erase_if(objects, [&](const RegObject* o) { return !selected(sources, *o); });

  AppendBanner(out);
  if (objects.empty()) {
    out += "%ERROR:101: no entries found\n\n";
    return Outcome::NotFound;
  }
  // The cap covers the banner too: with a cap of 1000 and 60 bytes written, 940 are left for the
  // objects. The comparison keeps the unsigned subtraction from wrapping round when the banner
  // alone exceeds the cap.
  size_t head = out.size() - start;
  rest = Tail::RipeObjects(std::move(objects), cap > head ? cap - head : 0);
  return Outcome::Found;
}

Outcome AnswerIrr(const LookupEngine& e, const IrrQuery& q, SessionState& state, std::string& out,
                  size_t cap, Tail& rest) {
  switch (q.command) {
    case 'n':
    case 't':
      out += "C\n";
      return Outcome::Found;
    case 'v':
      irrData(out, "morvane whois service 1");
      return Outcome::Found;
    case 's': {
      if (q.arg == "-lc") {
        std::string data;
        // With no selection in force, the engine's full list is what the session uses, so that is
        // what is shown.
        for (const auto& s : state.sources.empty() ? e.Sources() : state.sources) {
          if (!data.empty()) data += ',';
          data += s;
        }
        irrData(out, data);
        return Outcome::Found;
      }
      std::vector<std::string> wanted;
      std::string item;
      // The added comma ends the last item inside the loop. Empty items are dropped and letters
      // raised to upper case, so "a,,b" gives A and B.
      for (char c : q.arg + ",") {
        if (c == ',') {
          if (!item.empty()) wanted.push_back(item);
          item.clear();
        } else {
          item += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
      }
      if (wanted.empty()) {
        irrError(out, "no source given");
        return Outcome::Bad;
      }
      if (auto bad = unknownSource(e, wanted); !bad.empty()) {
        irrError(out, "unknown source " + bad);
        return Outcome::Bad;
      }
      // Replaces the earlier selection, and only after every name has been checked: a failed "!s"
      // leaves the session as it was.
      state.sources = std::move(wanted);
      out += "C\n";
      return Outcome::Found;
    }
    case 'j': {
      std::string data;
      for (const auto& s : e.Sources()) {
        if (q.arg != "-*" && !EqualFold(q.arg, s)) continue;
        if (!data.empty()) data += '\n';
        data += s + ":N:0-0";
      }
      if (data.empty()) {
        irrError(out, "unknown source " + q.arg);
        return Outcome::Bad;
      }
      irrData(out, data);
      return Outcome::Found;
    }
    case 'g':
    case '6': {
      auto asn = ParseAsn(q.arg);
      if (!asn) {
        irrError(out, "not an AS number: " + q.arg);
        return Outcome::Bad;
      }
      auto hits = e.RoutesByOrigin(*asn, q.command == 'g' ? 4 : 6);
      std::erase_if(hits, [&](const PrefixHit& h) { return !selected(state.sources, *h.object); });
      return irrList(out, prefixTexts(hits), cap, rest);
    }
    case 'i': {
      std::string_view name = q.arg;
      bool recursive = false;
      // The length test keeps at least one character for the name, so ",1" alone is looked up as a
      // name.
      if (name.size() > 2 && name.ends_with(",1")) {
        recursive = true;
        name.remove_suffix(2);
      }
      const RegObject* set = e.FindSet(TrimBlanks(name));
      if (!set || !selected(state.sources, *set)) {
        out += "D\n";
        return Outcome::NotFound;
      }
      SetExpansion x = e.Expand(*set, recursive);
      if (x.depthExceeded) {
        irrError(out, "set nesting deeper than " + std::to_string(kSetDepthLimit) + " levels");
        return Outcome::Bad;
      }
      // As in irrSetPrefixes, a set without members is answered "C", to differ from the "D" for an
      // unknown set.
      if (x.members.empty()) {
        out += "C\n";
        return Outcome::Found;
      }
      return irrList(out, std::move(x.members), cap, rest);
    }
    case 'a':
      return irrSetPrefixes(e, q, state, out, cap, rest);
    case 'm': {
      size_t comma = q.arg.find(',');
      if (comma == std::string::npos) {
        irrError(out, "!m needs a type and a key: !mTYPE,KEY");
        return Outcome::Bad;
      }
      // Only the first comma separates, so the key may itself contain commas. The type is put in
      // lower case before the look-up.
      std::string type = q.arg.substr(0, comma);
      for (char& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      auto objects = e.ByKey(TrimBlanks(std::string_view(q.arg).substr(comma + 1)), type);
      std::erase_if(objects, [&](const RegObject* o) { return !selected(state.sources, *o); });
      return irrObjects(out, std::move(objects), cap, rest);
    }
    case 'o': {
      std::vector<const RegObject*> objects;
      for (const auto& entry : e.Inverse("mnt-by", q.arg))
        if (selected(state.sources, *entry.object)) objects.push_back(entry.object);
      return irrObjects(out, std::move(objects), cap, rest);
    }
    case 'r': {
      std::string_view arg = q.arg;
      // Stays 0 when no option is given. Both 0 and 'o' search for the exact prefix; 'o' then
      // lists origins in place of objects.
      char option = 0;
      if (size_t comma = arg.find(','); comma != std::string_view::npos) {
        std::string_view opt = arg.substr(comma + 1);
        if (opt.size() != 1 || std::string_view("olLM").find(opt[0]) == std::string_view::npos) {
          irrError(out, "unknown option for !r: " + std::string(opt));
          return Outcome::Bad;
        }
        option = opt[0];
        arg = arg.substr(0, comma);
      }
      auto c = ParseCIDR(TrimBlanks(arg));
      if (!c) {
        irrError(out, "not a prefix: " + std::string(arg));
        return Outcome::Bad;
      }
      AddressScope scope = option == 'l'   ? AddressScope::OneLess
                           : option == 'L' ? AddressScope::AllLess
                           : option == 'M' ? AddressScope::AllMore
                                           : AddressScope::Exact;
      std::vector<const RegObject*> objects;
      for (std::string_view type : {"route", "route6"})
        for (const auto& h : e.ByPrefix(c->Net, scope, type))
          if (selected(state.sources, *h.object)) objects.push_back(h.object);
      if (option != 'o') return irrObjects(out, std::move(objects), cap, rest);
      std::vector<std::string> origins;
      for (const RegObject* o : objects)
        for (const auto& a : o->Data)
          if (a.Key() == "origin") origins.emplace_back(a.RawValue());
      // Several routes may share an origin; sorting brings equal texts together so that each is
      // listed once.
      std::sort(origins.begin(), origins.end());
      origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
      return irrList(out, std::move(origins), cap, rest);
    }
    default:
      // A bare "!" has no command character, and the count of 0 keeps a zero byte out of the
      // message.
      irrError(out, "unrecognised command: !" + std::string(q.command ? 1 : 0, q.command));
      return Outcome::Bad;
  }
}

Outcome AnswerLine(const LookupEngine& e, std::string_view line, std::string& out, size_t cap,
                   Tail& rest) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The dialect is settled before the check so that an error is framed the way the client expects.
  // The line end had to go first, since CheckLine refuses carriage returns and line feeds.
  bool irr = !line.empty() && line[0] == '!';
  if (auto bad = CheckLine(line)) {
    if (irr)
      irrError(out, bad->text);
    else
      AppendRipeError(out, bad->code, bad->text);
    return Outcome::Bad;
  }
  if (irr) {
    // The state lives for this one line, so "!s" checks its names here but selects nothing for
    // later queries.
    SessionState state;
    IrrQuery q = ParseIrr(line);
    if (q.command == '!' || q.command == 'q') {
      out += "C\n";
      return Outcome::Found;
    }
    return AnswerIrr(e, q, state, out, cap, rest);
  }
  auto parsed = ParseRipe(line);
  if (auto* err = std::get_if<QueryError>(&parsed)) {
    AppendRipeError(out, err->code, err->text);
    return Outcome::Bad;
  }
  return AnswerRipe(e, std::get<RipeQuery>(parsed), out, cap, rest);
}

// Measuring comes first because Cut depends on it, and a cut answer is reported as Bad whatever
// the look-up gave. The loop then writes until the Tail has nothing left.
Outcome Finish(Outcome o, Tail& rest, std::string& out) {
  rest.Measure(SIZE_MAX);
  if (rest.Cut()) o = Outcome::Bad;
  while (rest.Write(out, SIZE_MAX)) {
  }
  return o;
}

Outcome AnswerLine(const LookupEngine& e, std::string_view line, std::string& out, size_t cap) {
  Tail rest;
  return Finish(AnswerLine(e, line, out, cap, rest), rest, out);
}

}  // namespace morvane::whois
