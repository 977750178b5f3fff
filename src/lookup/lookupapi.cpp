/*
 * Answers look-up and ROA requests in JSON, each from one engine taken near the start and held to
 * the end, so that an answer does not mix two loads. A handler parses any address, prefix or AS
 * number first, then takes the engine or answers not ready, and tries the validators before it
 * computes a body. Where an unknown set or object gives 404, that is settled before the
 * validators, and so is the readiness of ROA data. InitLookupAPI ties the handlers to their paths.
 */
#include "lookup/lookupapi.hpp"

#include <algorithm>
#include <charconv>

#include "lookup/engine.hpp"
#include "platform/asn.hpp"
#include "platform/hash.hpp"
#include "platform/http/router.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "roa/current.hpp"
#include "server/request_metrics.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

std::string prefixText(const IPNet& n) {
  return FormatIP(n.Addr) + "/" + std::to_string(n.Bits);
}

void objectRef(json::Writer& j, const RegObject& o) {
  j.BeginObject();
  j.Key("type");
  j.String(o.Type());
  j.Key("name");
  j.String(o.Name);
  j.Key("path");
  j.String(o.Ref);
  j.EndObject();
}

void hits(json::Writer& j, const std::vector<PrefixHit>& list) {
  j.BeginArray();
  for (const auto& h : list) {
    j.BeginObject();
    j.Key("type");
    j.String(h.object->Type());
    j.Key("name");
    j.String(h.object->Name);
    j.Key("path");
    j.String(h.object->Ref);
    j.Key("prefix");
    j.String(prefixText(h.net));
    j.EndObject();
  }
  j.EndArray();
}

// The engine of this request; none, with the not-ready answer written, before the first load.
std::shared_ptr<const LookupEngine> engineOrNotReady(http::ResponseWriter& w) {
  auto e = CurrentLookup();
  if (!e) LookupNotReady(w);
  return e;
}

// Validators first: a client whose copy is current gets 304, and nothing is made.
bool notModified(http::ResponseWriter& w, const http::Request& r, const LookupEngine& e,
                 std::initializer_list<std::string_view> selectors = {}) {
  return AnswerNotModified(w, r, LookupTag(e), selectors);
}

// Hands the answer over without copying it: a set expansion runs to hundreds of kilobytes.
void send(http::ResponseWriter& w, const http::Request& r, std::string&& out) {
  ResponseJSON(w, r, std::make_shared<const std::string>(std::move(out)));
}

}  // namespace

std::optional<IPNet> PrefixFromSegments(std::string_view ip, std::string_view len) {
  if (len.empty()) {
    auto a = ParseIP(ip);
    if (!a) return std::nullopt;
    return IPNet{*a, static_cast<uint8_t>(a->Width())};
  }
  auto c = ParseCIDR(std::string(ip) + "/" + std::string(len));
  if (!c) return std::nullopt;
  return c->Net;
}

DataTag LookupTag(const LookupEngine& e) {
  const auto& roa = e.RoaSource();
  // The filter digest counts beside the commit, so one ROA commit under two filters gives two
  // tags. Without a ROA set the content is 0, and the tag then rests on the registry alone.
  uint64_t content = roa ? Digest(roa->commit, roa->filterDigest) : 0;
  // Without a commit, the data the ROA set was compiled from names it.
  if (roa && roa->commit.empty()) content = HashCombine(content, roa->dataDigest);
  return {.commit = e.Reg().Commit,
          .commitTime = e.Reg().CommitTime,
          .content = content,
          .data = e.Reg().DataDigest};
}

void LookupNotReady(http::ResponseWriter& w) {
  WriteNotReady(w, "registry not loaded yet");
}

void lookupAddressHandler(http::ResponseWriter& w, http::Request& r) {
  auto q = PrefixFromSegments(r.Var("ip"), r.Var("len"));
  if (!q) return http::Error(w, "not an address or prefix", 400);
  auto e = engineOrNotReady(w);
  if (!e) return;
  if (notModified(w, r, *e)) return;
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("query");
  j.String(prefixText(*q));
  j.Key("types");
  j.BeginObject();
  for (std::string_view type : LookupEngine::kAddressTypes) {
    // Skips the types of the other family: inetnum and route count as IPv4, whatever else is
    // listed as IPv6. For an IPv6 query "route" compares true with false and is skipped, while
    // "route6" compares false with false and stays.
    if ((type == "inetnum" || type == "route") != (q->Addr.Family == 4)) continue;
    auto most = e->ByPrefix(*q, AddressScope::MostSpecific, type);
    auto less = e->ByPrefix(*q, AddressScope::AllLess, type);
    // Keeps a prefix from standing in both lists. Prefixes that cover the same query and have the
    // same length are the same prefix, so comparing Bits is enough: with a most specific /24, /24
    // hits leave `less` and a /16 stays. The check for empty guards front().
    if (!most.empty())
      std::erase_if(less, [&](const PrefixHit& h) { return h.net.Bits == most.front().net.Bits; });
    j.Key(type);
    j.BeginObject();
    j.Key("mostSpecific");
    hits(j, most);
    j.Key("lessSpecific");
    hits(j, less);
    j.Key("moreSpecific");
    hits(j, e->ByPrefix(*q, AddressScope::OneMore, type));
    j.EndObject();
  }
  j.EndObject();
  j.EndObject();
  send(w, r, std::move(out));
}

void lookupOriginHandler(http::ResponseWriter& w, http::Request& r) {
  auto asn = ParseAsn(r.Var("asn"));
  if (!asn) return http::Error(w, "not an AS number", 400);
  auto e = engineOrNotReady(w);
  if (!e) return;
  if (notModified(w, r, *e)) return;
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("asn");
  // Written from the parsed number, so the answer has one form however the client spelled it.
  j.String("AS" + std::to_string(*asn));
  j.Key("route");
  hits(j, e->RoutesByOrigin(*asn, 4));
  j.Key("route6");
  hits(j, e->RoutesByOrigin(*asn, 6));
  j.EndObject();
  send(w, r, std::move(out));
}

namespace {

// Runs either within the handler or in the deferred task. `set` points into the registry that `e`
// holds, so the caller must keep the engine alive until this returns.
void membersAnswer(http::ResponseWriter& w, const http::Request& r, const LookupEngine& e,
                   const RegObject& set, bool recursive) {
  SetExpansion x = e.Expand(set, recursive);
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("set");
  objectRef(j, set);
  j.Key("recursive");
  j.Bool(recursive);
  j.Key("members");
  j.BeginArray();
  for (auto m : x.members) {
    j.BeginObject();
    j.Key("name");
    j.String(m);
    // A member's name may also be the name of objects of other types, so only those that can stand
    // in a set are kept for the path. A member with no such object is still listed, with a null
    // path.
    auto found = e.ByKey(m);
    std::erase_if(found, [](const RegObject* o) {
      auto t = o->Type();
      return t != "aut-num" && t != "as-set" && t != "route-set";
    });
    j.Key("path");
    if (found.empty())
      j.Null();
    else
      j.String(found.front()->Ref);
    j.EndObject();
  }
  j.EndArray();
  j.Key("sets");
  j.BeginArray();
  for (const RegObject* s : x.sets) objectRef(j, *s);
  j.EndArray();
  j.Key("missing");
  j.BeginArray();
  for (auto m : x.missing) j.String(m);
  j.EndArray();
  // Tells a client whether the expansion was cut off at the limit; both fields are written for
  // direct lists too, so the answer keeps one shape.
  j.Key("depthExceeded");
  j.Bool(x.depthExceeded);
  j.Key("depthLimit");
  j.Uint(kSetDepthLimit);
  j.EndObject();
  send(w, r, std::move(out));
}

}  // namespace

void lookupMembersHandler(http::ResponseWriter& w, http::Request& r) {
  auto e = engineOrNotReady(w);
  if (!e) return;
  const RegObject* set = e->FindSet(r.Var("set"));
  if (!set) return http::Error(w, "no such as-set or route-set", 404);
  const bool recursive = r.HasQuery("recursive");
  // The direct and the recursive answer come from the same tag, so the selector has to tell them
  // apart; otherwise a client's copy of one could pass for the other.
  if (notModified(w, r, *e, {recursive ? "recursive" : ""})) return;
  // A recursive expansion may take in every set of the registry: off the event loop. The
  // engine goes with it, and with the engine the registry.
  if (!recursive) return membersAnswer(w, r, *e, *set, false);
  // `e` is captured by value, which keeps `set` valid, but `r` by reference: the request must live
  // until the task has answered. The task writes to `dw`, the writer it is given.
  w.Defer([&r, e, set](http::ResponseWriter& dw) { membersAnswer(dw, r, *e, *set, true); });
}

// Gathers sets from both directions: those that list the name in members or mp-members, and those
// the named object claims in its own member-of. A name found in neither gives an empty list, not a
// 404.
void lookupSetsHandler(http::ResponseWriter& w, http::Request& r) {
  auto e = engineOrNotReady(w);
  if (!e) return;
  if (notModified(w, r, *e)) return;
  std::string_view name = r.Var("name");
  std::vector<const RegObject*> sets;
  for (const auto& entry : e->Inverse("members", name)) sets.push_back(entry.object);
  for (const auto& entry : e->Inverse("mp-members", name)) sets.push_back(entry.object);
  // Sets named in the object's member-of that admit it.
  for (const RegObject* o : e->ByKey(name)) {
    for (const auto& a : o->Data) {
      if (a.Key() != "member-of") continue;
      ForEachListed(a.RawValue(), [&](std::string_view s) {
        const RegObject* set = e->FindSet(s);
        if (!set) return;
        // A member-of line is only a claim; in RPSL the set must accept it through mbrs-by-ref.
        // The set's direct expansion decides, and it is not recursive because a name reached
        // through a nested set is no direct member.
        auto x = e->Expand(*set, false);
        if (std::any_of(x.members.begin(), x.members.end(),
                        [&](std::string_view m) { return EqualFold(m, name); }))
          sets.push_back(set);
      });
    }
  }
  // One set may be found several ways, for example through members and member-of. Sorting by path
  // puts equal pointers side by side, which std::unique needs, and fixes the order of the answer.
  std::sort(sets.begin(), sets.end(),
            [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; });
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("name");
  j.String(name);
  j.Key("sets");
  j.BeginArray();
  for (const RegObject* s : sets) objectRef(j, *s);
  j.EndArray();
  j.EndObject();
  send(w, r, std::move(out));
}

void roaValidityHandler(http::ResponseWriter& w, http::Request& r) {
  auto asn = ParseAsn(r.Var("asn"));
  if (!asn) return http::Error(w, "not an AS number", 400);
  auto q = PrefixFromSegments(r.Var("prefix"), r.Var("len"));
  if (!q) return http::Error(w, "not a prefix", 400);
  auto e = engineOrNotReady(w);
  if (!e) return;
  // An engine can be there before its ROA data is, so this check is separate. It precedes the
  // validators so that a 304 cannot stand in for the not-ready answer.
  if (!e->RoaReady()) return WriteNotReady(w, kROANotReady);
  if (notModified(w, r, *e)) return;
  RoaValidity v = e->Validate(*q, *asn);
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("asn");
  j.String("AS" + std::to_string(*asn));
  j.Key("prefix");
  j.String(prefixText(*q));
  j.Key("state");
  j.String(RoaStateText(v.state));
  j.Key("reason");
  if (v.reason == RoaReason::None)
    j.Null();
  else
    j.String(RoaReasonText(v.reason));
  // Listed whatever the state, so a client can see what ruled a route out, such as a /24 under an
  // entry whose maxLength is 22.
  j.Key("covering");
  j.BeginArray();
  for (const Vrp& c : v.covering) {
    j.BeginObject();
    j.Key("prefix");
    j.String(prefixText(c.net));
    j.Key("maxLength");
    j.Uint(c.maxLen);
    j.Key("asn");
    j.String("AS" + std::to_string(c.asn));
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  send(w, r, std::move(out));
}

void roaExcludedHandler(http::ResponseWriter& w, http::Request& r) {
  auto e = engineOrNotReady(w);
  if (!e) return;
  // The body is made beforehand and shared, so its pointer is checked too before it is handed
  // over.
  if (!e->RoaReady() || !e->RoaExcluded()) return WriteNotReady(w, kROANotReady);
  if (notModified(w, r, *e)) return;
  ResponseJSON(w, r, e->RoaExcluded());
}

namespace {

// The object of `type` named `name`: the one of exactly that name, or else the first whose
// name differs only in ASCII case, as every look-up finds names.
const RegObject* findObject(const LookupEngine& e, std::string_view type, std::string_view name) {
  if (const RegObject* o = e.Reg().GetObject(RegistryMakePath(type, name))) return o;
  auto found = e.ByKey(name, type);
  return found.empty() ? nullptr : found.front();
}

}  // namespace

void lookupReferencesHandler(http::ResponseWriter& w, http::Request& r) {
  auto e = engineOrNotReady(w);
  if (!e) return;
  const RegObject* o = findObject(*e, r.Var("type"), r.Var("name"));
  if (!o) return http::Error(w, "no such object", 404);
  if (notModified(w, r, *e)) return;
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("path");
  j.String(o->Ref);
  j.Key("references");
  j.BeginArray();
  for (const RegObject* link : o->Backlinks) {
    // A back-link names the referring object; its attributes are those of the registry's
    // object of that path (registry/registry.hpp).
    const RegObject* b = e->Reg().GetObject(link->Ref);
    // A referrer that this registry does not hold is left out, as its attributes cannot be read.
    if (b == nullptr) continue;
    // The attributes that decoration linked to the object, which made the back-link; a value
    // that only reads like the name (a plain remark, the object's own name line) is none.
    std::vector<std::string_view> attributes;
    // Each key is listed once, in the object's order: two mnt-by lines linked to the same target
    // give one "mnt-by".
    for (const auto& a : b->Data)
      if (a.LinkTarget() == o->Ref &&
          std::find(attributes.begin(), attributes.end(), a.Key()) == attributes.end())
        attributes.push_back(a.Key());
    j.BeginObject();
    j.Key("type");
    j.String(b->Type());
    j.Key("name");
    j.String(b->Name);
    j.Key("path");
    j.String(b->Ref);
    j.Key("attributes");
    j.BeginArray();
    for (auto a : attributes) j.String(a);
    j.EndArray();
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  send(w, r, std::move(out));
}

void InitLookupAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "Look-up API", params);
  if (!args) return;
  http::Router& l = *std::get<0>(*args);
  l.HandleFunc("/lookup/address/{ip}", lookupAddressHandler).Methods({"GET"});
  // Shares its handler with the route above, which has no {len} and so asks for the address's full
  // length.
  l.HandleFunc("/lookup/address/{ip}/{len}", lookupAddressHandler).Methods({"GET"});
  l.HandleFunc("/lookup/origin/{asn}", lookupOriginHandler).Methods({"GET"});
  l.HandleFunc("/lookup/members/{set}", lookupMembersHandler).Methods({"GET"});
  l.HandleFunc("/lookup/sets/{name}", lookupSetsHandler).Methods({"GET"});
  l.HandleFunc("/lookup/references/{type}/{name}", lookupReferencesHandler).Methods({"GET"});
  l.HandleFunc("/roa/validity/{asn}/{prefix}/{len}", roaValidityHandler).Methods({"GET"});
  l.HandleFunc("/roa/excluded", roaExcludedHandler).Methods({"GET"});
  // Given with /api in front, unlike the routes above, which are relative to the sub-router.
  AddMetricsRoute("/api/lookup");
  log::Info("Look-up API installed");
}

}  // namespace morvane
