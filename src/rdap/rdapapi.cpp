/*
 * Answers RDAP queries below /rdap from the current index: single objects, searches, help and the
 * bootstrap lists. Handlers that check their input do so first, then take one index and work with
 * it to the end, so a reload in between does not mix two registries in an answer. An Answer ties
 * that index to the base URL and the history, and its NotModified runs before a body is made.
 * Lookups then go through answerObject and searches through runSearch, which may move the work to
 * a worker. InitRDAP ties the paths to the handlers.
 */
#include "rdap/rdapapi.hpp"

#include <algorithm>

#include "history/service.hpp"
#include "lookup/lookupapi.hpp"
#include "platform/asn.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "platform/timetext.hpp"
#include "rdap/render.hpp"
#include "server/answer.hpp"
#include "server/request_metrics.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

constexpr std::string_view kRdapType = "application/rdap+json";

// The open origin header lets scripts of other web sites read the answers. The type is a parameter
// because the bootstrap files are plain JSON.
void rdapHeaders(http::ResponseWriter& w, std::string_view type = kRdapType) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Access-Control-Allow-Origin", "*");
}

// Headers are set before WriteHeader, as they go out with the status. The code is also passed into
// the body, so the two agree.
void rdapError(http::ResponseWriter& w, int code, std::string_view title,
               std::string_view description) {
  rdapHeaders(w);
  w.WriteHeader(code);
  w.Write(RdapErrorAnswer(code, title, description));
}

void badRequest(http::ResponseWriter& w, std::string_view description) {
  rdapError(w, 400, "Bad Request", description);
}

void notFound(http::ResponseWriter& w, std::string_view description) {
  rdapError(w, 404, "Not Found", description);
}

// On null the response has already been written, and the caller has nothing left to do but return.
std::shared_ptr<const RdapIndex> indexOrNotReady(http::ResponseWriter& w) {
  auto ix = CurrentRdap();
  if (!ix) WriteNotReady(w, "registry not loaded yet");
  return ix;
}

// A Host header that can stand in a URL as it is; empty for anything else, and the links are
// then relative to the server.
std::string_view hostOf(const http::Request& r) {
  std::string_view h = r.headers.Get("Host");
  if (h.empty() || h.size() > 255) return {};
  for (char ch : h) {
    // Enough for names, IPv4 addresses, ports and IPv6 addresses in brackets. A slash, a space, a
    // quote or an @ makes the whole header unusable, so none of them can end up in a link.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == ':' || ch == '[' ||
                    ch == ']';
    if (!ok) return {};
  }
  return h;
}

// An empty result is a valid base: links made from it start with their path and are relative to
// the server.
std::string baseOf(const http::Request& r) {
  std::string_view host = hostOf(r);
  if (host.empty()) return {};
  // Behind a proxy that ends TLS, the proxy says so; the server itself speaks plain HTTP.
  const bool tls = EqualFold(r.headers.Get("X-Forwarded-Proto"), "https");
  return std::string(tls ? "https://" : "http://").append(host);
}

// The history when it has reached the loaded commit; none otherwise, and the answers then
// have no events of objects.
const HistoryIndex* historyFor(const Registry& reg, std::shared_ptr<const HistorySnapshot>& keep) {
  // The pointer returned lies inside the snapshot, so keep has to live as long as the pointer is
  // used.
  HistoryIndexer* x = RunningIndexer();
  if (!x || reg.Commit.empty()) return nullptr;
  keep = x->Current();
  // A history that has stopped at another commit could lack or add events for the loaded objects,
  // so nothing short of an equal commit will do.
  if (!keep || !keep->index || keep->tip != reg.Commit) return nullptr;
  return keep->index.get();
}

// One answer being made: the index, the context of its objects and what keeps them alive.
struct Answer {
  // Declared before c, since members are initialised in this order and c is made from *ix.
  std::shared_ptr<const RdapIndex> ix;
  // Holds the snapshot that c.history points into; it may be set even when c.history is null, if
  // the snapshot is of another commit.
  std::shared_ptr<const HistorySnapshot> history;
  // Refers to the index and history through what the two shared pointers own, so moving an Answer,
  // as runSearch does, leaves it valid.
  RdapContext c;

  Answer(std::shared_ptr<const RdapIndex> index, const http::Request& r)
      : ix(std::move(index)), c{*ix, baseOf(r), {}, nullptr} {
    c.request = c.base + r.target;
    c.history = historyFor(ix->Reg(), history);
  }

  // Validators first: the tag names the registry data, whether events were read from the
  // history, and the base URL the links are made with.
  // The headers go first: a 304 carries them too.
  bool NotModified(http::ResponseWriter& w, const http::Request& r,
                   std::string_view type = kRdapType) const {
    rdapHeaders(w, type);
    const Registry& reg = ix->Reg();
    // With 1 and 2 kept apart, an answer made without events gets another tag than one made after
    // the history has caught up, although the commit is the same. A client then does not keep the
    // poorer answer.
    uint64_t content = Digest(c.base, c.history ? 1 : 2);
    DataTag tag{.commit = reg.Commit,
                .commitTime = reg.CommitTime,
                .content = content,
                .data = reg.DataDigest};
    // The raw query goes in as well, because two searches on the same path differ only there.
    return AnswerNotModified(w, r, tag, {r.rawQuery});
  }
};

void send(http::ResponseWriter& w, const http::Request& r, std::string&& out) {
  rdapHeaders(w);
  WriteMade(w, r, std::make_shared<const std::string>(std::move(out)));
}

// Letters, digits, hyphens, underscores and dots: a name in LDH form, as the registry's are.
bool ldhName(std::string_view s) {
  // 253 characters is the longest a domain name can be in text form. Just length and characters
  // are checked; whether the name exists is left to the index.
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_' || ch == '.';
  });
}

// Calls render before it returns, so the handlers can pass lambdas that capture their local
// variables by reference. When the client's copy is still good, render is not called at all.
template <typename Render>
void answerObject(http::ResponseWriter& w, const http::Request& r,
                  std::shared_ptr<const RdapIndex> ix, Render&& render) {
  Answer a(std::move(ix), r);
  if (a.NotModified(w, r)) return;
  std::string out;
  json::Writer j(out);
  render(j, a.c);
  send(w, r, std::move(out));
}

// The one query parameter that names the pattern of a search; false after answering 400, or
// 501 for a search by something this server does not search by.
bool searchPattern(http::ResponseWriter& w, const http::Request& r,
                   std::initializer_list<std::string_view> supported,
                   std::initializer_list<std::string_view> unsupported, std::string& key,
                   RdapPattern& out) {
  // The order of the list decides when a query has several supported parameters: the first one
  // present is used and the others are not looked at.
  for (auto name : supported) {
    if (!r.HasQuery(name)) continue;
    auto values = r.QueryValues(name);
    // A parameter that is there without a value is parsed as an empty text, and Parse decides
    // whether that is a pattern.
    auto p = RdapPattern::Parse(values.empty() ? std::string_view() : values.front());
    if (!p) {
      badRequest(w, "a search pattern is a text with at most one *");
      return false;
    }
    key = name;
    out = std::move(*p);
    return true;
  }
  // Reached when no supported parameter is present, so a query with both name and nsIp is a search
  // by name and not a 501.
  for (auto name : unsupported) {
    if (!r.HasQuery(name)) continue;
    rdapError(w, 501, "Not Implemented", "this server does not search by " + std::string(name));
    return false;
  }
  badRequest(w, "the search names no pattern");
  return false;
}

// Runs a search on the event loop when it examines few candidates, and on a worker otherwise.
template <typename Count, typename Search>
void runSearch(http::ResponseWriter& w, http::Request& r, std::shared_ptr<const RdapIndex> ix,
               Count&& count, Search&& search) {
  // ix is copied and not moved, as count still needs it below.
  Answer a(ix, r);
  if (a.NotModified(w, r)) return;
  // count looks at how many candidates the pattern leaves, not at the results, so the choice is
  // made before the costly part. A number equal to the limit still runs here.
  if (count(*ix) <= RdapIndex::kInlineCandidates) {
    send(w, r, search(a.c));
    return;
  }
  // The worker may run after this function has returned. The Answer therefore moves to the heap,
  // where it keeps index and history alive, and search is copied with the pattern it holds; r is
  // taken by reference and has to outlive the deferred call.
  w.Defer([&r, a = std::make_shared<Answer>(std::move(a)), search](http::ResponseWriter& dw) {
    send(dw, r, search(a->c));
  });
}

}  // namespace

// Serves the paths with and without a prefix length. A malformed query gets 400 even while no
// registry is loaded, since it is checked before the index.
void rdapIpHandler(http::ResponseWriter& w, http::Request& r) {
  auto q = PrefixFromSegments(r.Var("address"), r.Var("length"));
  if (!q) return badRequest(w, "not an IP address or prefix");
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  const std::string_view type = q->Addr.Family == 4 ? "inetnum" : "inet6num";
  // The smallest network around the query is the answer: an address in a /24 that lies in a /16
  // gives the /24, with the /16 as its parent.
  auto most = ix->Engine().ByPrefix(*q, AddressScope::MostSpecific, type);
  if (most.empty()) return notFound(w, "no network of the registry holds this address");
  const PrefixHit hit = most.front();
  // Asked for the network found and not for the query, as one level above the query could be the
  // hit itself.
  auto parents = ix->Engine().ByPrefix(hit.net, AddressScope::OneLess, type);
  const RegObject* parent = parents.empty() ? nullptr : parents.front().object;
  // The final true marks an object asked for by itself; the search handlers pass false for the
  // objects in their result lists.
  answerObject(w, r, ix, [&](json::Writer& j, const RdapContext& c) {
    RdapIpNetwork(j, c, *hit.object, hit.net, parent, true);
  });
}

// Looks for the number in three places, from the most exact to the widest: the object by its name,
// the engine by key, and last the as-block that holds the number.
void rdapAutnumHandler(http::ResponseWriter& w, http::Request& r) {
  auto asn = ParseAsDigits(r.Var("number"));
  if (!asn) return badRequest(w, "not an AS number");
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  const std::string key = "AS" + std::to_string(*asn);
  const RegObject* o = ix->Reg().GetObject("aut-num/" + key);
  if (!o) {
    auto found = ix->Engine().ByKey(key, "aut-num");
    if (!found.empty()) o = found.front();
  }
  if (o) {
    return answerObject(w, r, ix, [&](json::Writer& j, const RdapContext& c) {
      RdapAutnum(j, c, *o, *asn, *asn, true);
    });
  }
  const RegObject* block = ix->FindAsBlock(*asn);
  if (!block) return notFound(w, "no aut-num or as-block of the registry holds this number");
  // Starts as the single number asked for and stays so if the block has no readable range. A block
  // of 64496 to 64511 asked for 64500 is answered with 64496 and 64511.
  std::pair<uint32_t, uint32_t> range{*asn, *asn};
  for (const auto& attr : block->Data)
    if (attr.Key() == "as-block")
      if (auto rg = RdapAsBlockRange(attr.RawValue())) range = *rg;
  answerObject(w, r, ix, [&](json::Writer& j, const RdapContext& c) {
    RdapAutnum(j, c, *block, range.first, range.second, true);
  });
}

void rdapDomainHandler(http::ResponseWriter& w, http::Request& r) {
  // Anything outside LDH form gets 400 here, so a 404 below means a well-formed name that is not
  // delegated.
  if (!ldhName(r.Var("name"))) return badRequest(w, "not a domain name");
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  const RdapDomain* d = ix->FindDomain(r.Var("name"));
  if (!d) return notFound(w, "the registry delegates no such domain");
  answerObject(w, r, ix,
               [&](json::Writer& j, const RdapContext& c) { RdapDomainObject(j, c, *d, true); });
}

void rdapNameServerHandler(http::ResponseWriter& w, http::Request& r) {
  if (!ldhName(r.Var("name"))) return badRequest(w, "not a host name");
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  // Name servers are known through the domains that delegate to them, so a host that no domain
  // names is a 404 even if it exists in the DNS.
  const RdapNameServer* ns = ix->FindNameServer(r.Var("name"));
  if (!ns) return notFound(w, "no delegation of the registry names this name server");
  answerObject(w, r, ix, [&](json::Writer& j, const RdapContext& c) {
    RdapNameServerObject(j, c, *ns, true);
  });
}

void rdapEntityHandler(http::ResponseWriter& w, http::Request& r) {
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  // The handle is not checked for its form first: whatever does not match an entity ends as a 404.
  const RdapEntity* e = ix->FindEntity(r.Var("handle"));
  if (!e) return notFound(w, "no person, role, organisation or maintainer has this handle");
  answerObject(w, r, ix,
               [&](json::Writer& j, const RdapContext& c) { RdapEntityObject(j, c, *e, true); });
}

// Help needs a loaded index too, because the context and the tag are made from it. The answer
// comes as a finished text, so it skips answerObject and its writer.
void rdapHelpHandler(http::ResponseWriter& w, http::Request& r) {
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  Answer a(ix, r);
  if (a.NotModified(w, r)) return;
  send(w, r, RdapHelpAnswer(a.c));
}

void rdapDomainsHandler(http::ResponseWriter& w, http::Request& r) {
  std::string key;
  RdapPattern p;
  // nsLdhName and nsIp are searches RDAP defines but this server lacks; naming them here gives the
  // client a 501 that says so instead of a 400.
  if (!searchPattern(w, r, {"name"}, {"nsLdhName", "nsIp"}, key, p)) return;
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  runSearch(
      w, r, ix, [p](const RdapIndex& x) { return x.DomainCandidates(p); },
      [p](const RdapContext& c) {
        return RdapSearchAnswer(
            "domainSearchResults", c.index.SearchDomains(p),
            [&](json::Writer& j, const RdapDomain& d) { RdapDomainObject(j, c, d, false); });
      });
}

void rdapNameServersHandler(http::ResponseWriter& w, http::Request& r) {
  std::string key;
  RdapPattern p;
  if (!searchPattern(w, r, {"name"}, {"ip"}, key, p)) return;
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  runSearch(
      w, r, ix, [p](const RdapIndex& x) { return x.NameServerCandidates(p); },
      [p](const RdapContext& c) {
        return RdapSearchAnswer("nameserverSearchResults", c.index.SearchNameServers(p),
                                [&](json::Writer& j, const RdapNameServer& ns) {
                                  RdapNameServerObject(j, c, ns, false);
                                });
      });
}

void rdapEntitiesHandler(http::ResponseWriter& w, http::Request& r) {
  std::string key;
  RdapPattern p;
  // With both parameters in the query, fn wins because it stands first, and handle is ignored.
  if (!searchPattern(w, r, {"fn", "handle"}, {}, key, p)) return;
  // Turned into a bool here so that the lambdas carry a plain value and count and search use the
  // same key list.
  const bool byName = key == "fn";
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  runSearch(
      w, r, ix, [p, byName](const RdapIndex& x) { return x.EntityCandidates(p, byName); },
      [p, byName](const RdapContext& c) {
        return RdapSearchAnswer(
            "entitySearchResults", c.index.SearchEntities(p, byName),
            [&](json::Writer& j, const RdapEntity& e) { RdapEntityObject(j, c, e, false); });
      });
}

void rdapBootstrapHandler(http::ResponseWriter& w, http::Request& r) {
  const std::string_view file = r.Var("file");
  using List = const std::vector<std::string>& (RdapIndex::*)() const;
  // Picks the accessor by file name before the index is there, so an unknown file is a 404 even
  // while the registry is loading.
  List list = file == "ipv4.json"   ? &RdapIndex::BootstrapV4
              : file == "ipv6.json" ? &RdapIndex::BootstrapV6
              : file == "asn.json"  ? &RdapIndex::BootstrapAsn
              : file == "dns.json"  ? &RdapIndex::BootstrapDns
                                    : nullptr;
  if (!list)
    return notFound(w, "the bootstrap files are ipv4.json, ipv6.json, asn.json and dns.json");
  auto ix = indexOrNotReady(w);
  if (!ix) return;
  Answer a(ix, r);
  // The type is given here as well, so that a 304 carries the same headers as the full answer.
  if (a.NotModified(w, r, "application/json")) return;
  // A registry without a commit time has 0 there, and the time the index was built is published
  // instead.
  const int64_t time = ix->Reg().CommitTime ? ix->Reg().CommitTime : ix->BuiltTime();
  WallTime published;
  published.wall = std::chrono::system_clock::time_point(std::chrono::seconds(time));
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("version");
  j.String("1.0");
  j.Key("publication");
  j.String(FormatRFC3339Seconds(published));
  j.Key("description");
  j.String("RDAP bootstrap of the KYVO registry");
  j.Key("services");
  j.BeginArray();
  const auto& entries = ((*ix).*list)();
  // A service is a pair of arrays, first the entries and then the URLs that serve them. Without
  // entries the pair is left out and services is an empty array.
  if (!entries.empty()) {
    j.BeginArray();
    j.BeginArray();
    for (const auto& e : entries) j.String(e);
    j.EndArray();
    j.BeginArray();
    // The base URL is part of the body, which is one reason the tag covers it. With an empty base
    // this becomes a relative path.
    j.String(a.c.base + "/rdap/");
    j.EndArray();
    j.EndArray();
  }
  j.EndArray();
  j.EndObject();
  // Not send(), which would set the RDAP type again over the plain JSON one.
  ResponseJSON(w, r, std::make_shared<const std::string>(std::move(out)));
}

// Takes the GET requests below /rdap that fit none of the other routes and points the client to
// the help answer.
void rdapUnknownHandler(http::ResponseWriter& w, http::Request&) {
  badRequest(w, "not an RDAP query this server knows; see /rdap/help");
}

// Does nothing unless the event carries the arguments asked for here, the router among them.
void InitRDAP(const EventParams& params) {
  auto args = EventArgs<http::Router*>("RootEndpoint", "RDAP", params);
  if (!args) return;
  http::Router& s = std::get<0>(*args)->PathPrefix("/rdap").Subrouter();
  s.HandleFunc("/ip/{address}", rdapIpHandler).Methods({"GET"});
  s.HandleFunc("/ip/{address}/{length}", rdapIpHandler).Methods({"GET"});
  s.HandleFunc("/autnum/{number}", rdapAutnumHandler).Methods({"GET"});
  s.HandleFunc("/domain/{name}", rdapDomainHandler).Methods({"GET"});
  s.HandleFunc("/nameserver/{name}", rdapNameServerHandler).Methods({"GET"});
  s.HandleFunc("/entity/{handle}", rdapEntityHandler).Methods({"GET"});
  s.HandleFunc("/help", rdapHelpHandler).Methods({"GET"});
  s.HandleFunc("/domains", rdapDomainsHandler).Methods({"GET"});
  s.HandleFunc("/nameservers", rdapNameServersHandler).Methods({"GET"});
  s.HandleFunc("/entities", rdapEntitiesHandler).Methods({"GET"});
  s.HandleFunc("/bootstrap/{file}", rdapBootstrapHandler).Methods({"GET"});
  // The prefix matches whatever is below /rdap, so it stands after the specific routes and catches
  // what they leave.
  s.PathPrefix("/").SetHandler(rdapUnknownHandler).Methods({"GET"});
  AddMetricsRoute("/rdap");
  log::Info("RDAP installed");
}

}  // namespace morvane
