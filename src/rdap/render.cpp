/*
 * Writes registry objects out as RDAP JSON, straight into a json::Writer in document order, so
 * every Key, Begin and End call has to sit exactly where its text belongs. The object writers
 * follow one pattern: head() opens the object, the members specific to its class follow, shared
 * helpers add contacts, remarks, links and events, and the writer itself closes the object. The
 * `top` flag travels through head() and events(), and decides whether conformance and the time of
 * the data appear. Nothing is stored between calls: links and event times come from the
 * RdapContext, and the text from the registry object or the index records passed in. The error and
 * help answers build whole documents in a string of their own.
 */
#include "rdap/render.hpp"

#include <algorithm>
#include <chrono>

#include "platform/http/http.hpp"
#include "platform/timetext.hpp"

namespace morvane {

namespace {

// The RDAP role of the entity each contact attribute names.
std::string_view roleOf(std::string_view key) {
  // The empty role at the end marks an attribute that names no contact, and entities() skips it.
  // Several keys share a role, so an object with both org and mnt-by yields "registrant" twice;
  // entities() removes such repeats for each handle.
  if (key == "admin-c") return "administrative";
  if (key == "tech-c" || key == "zone-c") return "technical";
  if (key == "abuse-c") return "abuse";
  if (key == "org" || key == "mnt-by") return "registrant";
  return {};
}

void strings(json::Writer& j, std::initializer_list<std::string_view> list) {
  j.BeginArray();
  for (auto s : list) j.String(s);
  j.EndArray();
}

// The lines of every attribute named `key`, each line of a continued value apart.
void remark(json::Writer& j, const RegObject& o, std::string_view key, std::string_view title) {
  // The object is opened at the first matching attribute and closed only if it was opened, so a
  // key the object lacks leaves no empty remark. Repeated attributes of the key all go into the
  // one description array.
  bool open = false;
  for (const auto& a : o.Data) {
    if (a.Key() != key) continue;
    if (!open) {
      j.BeginObject();
      j.Key("title");
      j.String(title);
      j.Key("description");
      j.BeginArray();
      open = true;
    }
    std::string_view v = a.RawValue();
    // The bound is <= so that an empty value still gives one empty string and a blank line is
    // kept: "a\n\nb" is written as "a", "", "b". At the last line nl equals v.size(), which puts
    // pos one past it and ends the loop.
    for (size_t pos = 0; pos <= v.size();) {
      size_t nl = std::min(v.find('\n', pos), v.size());
      j.String(v.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  if (!open) return;
  j.EndArray();
  j.EndObject();
}

// The look ahead is needed because the member name is written before its array: without it, an
// object with neither attribute would carry an empty "remarks" list.
void remarks(json::Writer& j, const RegObject& o) {
  bool any = std::any_of(o.Data.begin(), o.Data.end(), [](const RegAttribute& a) {
    return a.Key() == "descr" || a.Key() == "remarks";
  });
  if (!any) return;
  j.Key("remarks");
  j.BeginArray();
  remark(j, o, "descr", "description");
  remark(j, o, "remarks", "remarks");
  j.EndArray();
}

// self, and the object in the registry API.
void links(json::Writer& j, const RdapContext& c, std::string_view self, const RegObject* o) {
  // `self` is a path from the server's root and is escaped here, so callers pass names as they
  // are. Both links have the request's URL as their context, also for objects nested in another's
  // answer. With a null `o`, as for name servers and the help answer, the self link stands alone.
  j.Key("links");
  j.BeginArray();
  j.BeginObject();
  j.Key("value");
  j.String(c.request);
  j.Key("rel");
  j.String("self");
  j.Key("href");
  j.String(c.base + http::EscapePath(self));
  j.Key("type");
  j.String("application/rdap+json");
  j.EndObject();
  if (o) {
    j.BeginObject();
    j.Key("value");
    j.String(c.request);
    j.Key("rel");
    j.String("related");
    j.Key("href");
    j.String(c.base + http::EscapePath("/api/registry/" + std::string(o->Ref)));
    j.Key("type");
    j.String("application/json");
    j.EndObject();
  }
  j.EndArray();
}

// `unixSeconds` counts from the Unix epoch, which system_clock shares, so it converts without an
// offset.
std::string rfc3339(int64_t unixSeconds) {
  WallTime t;
  t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
  return FormatRFC3339Seconds(t);
}

void event(json::Writer& j, std::string_view action, int64_t time) {
  j.BeginObject();
  j.Key("eventAction");
  j.String(action);
  j.Key("eventDate");
  j.String(rfc3339(time));
  j.EndObject();
}

// Registration at the object file's first version, last changed at its latest; for an answer
// of its own, the time of the data as well.
void events(json::Writer& j, const RdapContext& c, const RegObject* o, bool top) {
  // Zero stands for an unknown commit time: reloadRegistry stores 0 for a time that is not
  // positive. The event for the data is then left out instead of showing 1970.
  const int64_t dataTime = c.index.Reg().CommitTime;
  uint32_t path = 0;
  std::span<const uint32_t> changes;
  if (o && c.history) {
    // The history is searched by file path, made of the type's directory, a slash and the object's
    // name. With no history, no object or an unknown path, `changes` stays empty and the two
    // events of the object are dropped.
    std::string file(TypeDirectory(o->Type()));
    file.append("/").append(o->Name);
    if (c.history->FindPath(file, path)) changes = c.history->PathChanges(path);
  }
  // Decided before the key is written, so an object with nothing to tell has no "events" member. A
  // nested object without history ends here even when the time of the data is known.
  if (changes.empty() && !(top && dataTime)) return;
  j.Key("events");
  j.BeginArray();
  if (!changes.empty()) {
    // The first and last entries of the path's changes give the two times. A file changed only
    // once has the same entry at both ends, so both events carry the same date.
    event(j, "registration", c.history->Commit(EntryIndex(changes.front())).time);
    event(j, "last changed", c.history->Commit(EntryIndex(changes.back())).time);
  }
  if (top && dataTime) event(j, "last update of RDAP database", dataTime);
  j.EndArray();
}

void status(json::Writer& j) {
  j.Key("status");
  strings(j, {"active"});
}

// Leaves the object open: each caller adds its members and must call EndObject itself. An empty
// handle is omitted, which is how name servers are written. `cidr0` has an effect only together
// with `top`, since the conformance member belongs to the outermost object.
void head(json::Writer& j, std::string_view objectClass, std::string_view handle, bool top,
          bool cidr0 = false) {
  j.BeginObject();
  if (top) RdapConformance(j, cidr0);
  j.Key("objectClassName");
  j.String(objectClass);
  if (handle.empty()) return;
  j.Key("handle");
  j.String(handle);
}

// Takes the first attribute with the key. An absent attribute and one with an empty value both
// return an empty view, and the callers leave the member out in either case. The view points into
// the object's data rather than to a copy.
std::string_view attribute(const RegObject& o, std::string_view key) {
  for (const auto& a : o.Data)
    if (a.Key() == key) return a.RawValue();
  return {};
}

// A jCard property is an array of name, parameters, value type and value, in that order. The
// parameters object is written even when it is empty, because readers find the other elements by
// position.
void vcardProperty(json::Writer& j, std::string_view name, std::string_view paramKey,
                   std::string_view paramValue, std::string_view type, std::string_view value) {
  j.BeginArray();
  j.String(name);
  j.BeginObject();
  if (!paramKey.empty()) {
    j.Key(paramKey);
    j.String(paramValue);
  }
  j.EndObject();
  j.String(type);
  j.String(value);
  j.EndArray();
}

// The vCard (RFC 7095) of an entity object from its contact attributes. A person's e-mail
// addresses are left out: the registry publishes them to identify the person, not as a
// contact address; the contact: URIs a person gives are.
void vcard(json::Writer& j, const RegObject& o) {
  const std::string_view type = o.Type();
  const bool person = type == "person";
  j.Key("vcardArray");
  j.BeginArray();
  j.String("vcard");
  j.BeginArray();
  // The version comes first, as vCard 4.0 requires, and a full name is mandatory too, so both are
  // written before any optional contact attribute is looked at.
  vcardProperty(j, "version", {}, {}, "text", "4.0");
  vcardProperty(j, "fn", {}, {}, "text", RdapEntityName(o));
  // Types other than person and organisation, such as role, count as a group.
  vcardProperty(j, "kind", {}, {}, "text",
                person                   ? "individual"
                : type == "organisation" ? "org"
                                         : "group");
  for (const auto& a : o.Data) {
    const std::string_view k = a.Key(), v = a.RawValue();
    if (k == "e-mail" && !person) vcardProperty(j, "email", {}, {}, "text", v);
    if (k == "abuse-mailbox") vcardProperty(j, "email", "type", "abuse", "text", v);
    if (k == "www") vcardProperty(j, "url", {}, {}, "uri", v);
    if (k == "contact") vcardProperty(j, "contact-uri", {}, {}, "uri", v);
  }
  j.EndArray();
  j.EndArray();
}

std::string entityPath(std::string_view handle) {
  return "/rdap/entity/" + std::string(handle);
}

// The entities an object's contact attributes name, each once with all its roles, in the
// order first named.
void entities(json::Writer& j, const RdapContext& c, const RegObject& o) {
  // The handles and roles are views into the object's data and string literals, so this list must
  // not outlive the call.
  struct Named {
    std::string_view handle;
    const RdapEntity* entity;
    std::vector<std::string_view> roles;
  };
  std::vector<Named> named;
  for (const auto& a : o.Data) {
    const std::string_view role = roleOf(a.Key());
    if (role.empty()) continue;
    ForEachListed(a.RawValue(), [&](std::string_view handle) {
      // Handles are compared without regard to case. With admin-c "AB-1" and tech-c "ab-1", the
      // second finds the first's entry and the result is one entity with the roles administrative
      // and technical, in that order.
      auto it = std::find_if(named.begin(), named.end(),
                             [&](const Named& n) { return EqualFold(n.handle, handle); });
      if (it == named.end()) {
        // The key is passed along with the handle, so the entity is looked up under the attribute
        // that named it first; later mentions only add roles. The push may move the vector's
        // storage, so the iterator has to be taken anew before roles are added.
        named.push_back({handle, c.index.EntityFor(a.Key(), handle), {}});
        it = named.end() - 1;
      }
      if (std::find(it->roles.begin(), it->roles.end(), role) == it->roles.end())
        it->roles.push_back(role);
    });
  }
  if (named.empty()) return;
  j.Key("entities");
  j.BeginArray();
  for (const Named& n : named) {
    // The index's spelling of the handle is preferred over the one in the attribute. A handle
    // without an entity in the index is still listed, with its roles but no vCard or links. Nested
    // entities don't get entities of their own, so two objects that name each other can't recurse.
    head(j, "entity", n.entity ? n.entity->handle : n.handle, false);
    j.Key("roles");
    j.BeginArray();
    for (auto r : n.roles) j.String(r);
    j.EndArray();
    if (n.entity) {
      vcard(j, *n.entity->object);
      links(j, c, entityPath(n.entity->handle), n.entity->object);
    }
    j.EndObject();
  }
  j.EndArray();
}

// Writes members into an object the caller has opened with head() and will close. It serves both
// the name servers inside a domain and an answer about a single one, so a change here shows in
// both.
void nameServerBody(json::Writer& j, const RdapContext& c, const RdapHost& h) {
  j.Key("ldhName");
  j.String(h.name);
  if (!h.v4.empty() || !h.v6.empty()) {
    j.Key("ipAddresses");
    j.BeginObject();
    // The pairs hold pointers, so the address lists are not copied. An empty family is skipped,
    // and the check around the loop keeps the whole member out when both are empty.
    for (auto [key, list] : {std::pair{"v4", &h.v4}, std::pair{"v6", &h.v6}}) {
      if (list->empty()) continue;
      j.Key(key);
      j.BeginArray();
      for (const auto& a : *list) j.String(a);
      j.EndArray();
    }
    j.EndObject();
  }
  links(j, c, "/rdap/nameserver/" + h.name, nullptr);
}

}  // namespace

void RdapConformance(json::Writer& j, bool cidr0) {
  j.Key("rdapConformance");
  if (cidr0) return strings(j, {"rdap_level_0", "cidr0"});
  strings(j, {"rdap_level_0"});
}

void RdapIpNetwork(json::Writer& j, const RdapContext& c, const RegObject& o, const IPNet& net,
                   const RegObject* parent, bool top) {
  head(j, "ip network", o.Name, top, true);
  auto [first, last] = RdapRange(net);
  const bool v4 = net.Addr.Family == 4;
  j.Key("startAddress");
  j.String(FormatIP(first));
  j.Key("endAddress");
  j.String(FormatIP(last));
  j.Key("ipVersion");
  j.String(v4 ? "v4" : "v6");
  if (auto name = attribute(o, "netname"); !name.empty()) {
    j.Key("name");
    j.String(name);
  }
  // The registry's own status attribute goes out as the network's "type". The RDAP "status" member
  // is a different thing and comes from status(), which writes "active" whatever the attribute
  // says.
  if (auto type = attribute(o, "status"); !type.empty()) {
    j.Key("type");
    j.String(type);
  }
  if (auto country = attribute(o, "country"); !country.empty()) {
    j.Key("country");
    j.String(country);
  }
  // A null parent means there is no enclosing network to name, and the member is left out.
  if (parent) {
    j.Key("parentHandle");
    j.String(parent->Name);
  }
  status(j);
  j.Key("cidr0_cidrs");
  j.BeginArray();
  j.BeginObject();
  j.Key(v4 ? "v4prefix" : "v6prefix");
  j.String(FormatIP(net.Addr));
  j.Key("length");
  j.Uint(net.Bits);
  j.EndObject();
  j.EndArray();
  entities(j, c, o);
  remarks(j, o);
  links(j, c, "/rdap/ip/" + FormatIP(net.Addr) + "/" + std::to_string(net.Bits), &o);
  events(j, c, &o, top);
  j.EndObject();
}

void RdapAutnum(json::Writer& j, const RdapContext& c, const RegObject& o, uint32_t first,
                uint32_t last, bool top) {
  // `first` and `last` are given by the caller, not read from `o`; they span more than one number
  // when `o` is an as-block.
  head(j, "autnum", o.Name, top);
  j.Key("startAutnum");
  j.Uint(first);
  j.Key("endAutnum");
  j.Uint(last);
  if (auto name = attribute(o, "as-name"); !name.empty()) {
    j.Key("name");
    j.String(name);
  }
  // A number no aut-num holds is answered with the as-block around it.
  if (o.Type() == "as-block") {
    j.Key("type");
    j.String("as-block");
  }
  status(j);
  entities(j, c, o);
  remarks(j, o);
  links(j, c, "/rdap/autnum/" + std::to_string(first), &o);
  events(j, c, &o, top);
  j.EndObject();
}

void RdapDomainObject(json::Writer& j, const RdapContext& c, const RdapDomain& d, bool top) {
  // The zone's name serves as both handle and ldhName.
  head(j, "domain", d.name, top);
  j.Key("ldhName");
  j.String(d.name);
  status(j);
  if (!d.nameservers.empty()) {
    j.Key("nameservers");
    j.BeginArray();
    for (const RdapHost& h : d.nameservers) {
      // Nested name servers get neither status nor events; those are written only by
      // RdapNameServerObject.
      head(j, "nameserver", {}, false);
      nameServerBody(j, c, h);
      j.EndObject();
    }
    j.EndArray();
  }
  j.Key("secureDNS");
  j.BeginObject();
  j.Key("delegationSigned");
  // secureDNS is written for unsigned zones too: without DS records it says delegationSigned false
  // and has no dsData, so a client can tell "not signed" from "not stated".
  j.Bool(!d.ds.empty());
  if (!d.ds.empty()) {
    j.Key("dsData");
    j.BeginArray();
    for (const RdapDS& ds : d.ds) {
      j.BeginObject();
      j.Key("keyTag");
      j.Uint(ds.keyTag);
      j.Key("algorithm");
      j.Uint(ds.algorithm);
      j.Key("digest");
      j.String(ds.digest);
      j.Key("digestType");
      j.Uint(ds.digestType);
      j.EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
  // Contacts, remarks and events come from the registry object behind the delegation, so d.object
  // must not be null.
  entities(j, c, *d.object);
  remarks(j, *d.object);
  links(j, c, "/rdap/domain/" + d.name, d.object);
  events(j, c, d.object, top);
  j.EndObject();
}

void RdapNameServerObject(json::Writer& j, const RdapContext& c, const RdapNameServer& ns,
                          bool top) {
  head(j, "nameserver", {}, top);
  status(j);
  nameServerBody(j, c, ns.host);
  // A name server is no object of its own: it is as old as the data.
  events(j, c, nullptr, top);
  j.EndObject();
}

void RdapEntityObject(json::Writer& j, const RdapContext& c, const RdapEntity& e, bool top) {
  // The entity must have an object behind it, as everything but the handle is read from there.
  const RegObject& o = *e.object;
  head(j, "entity", e.handle, top);
  vcard(j, o);
  status(j);
  entities(j, c, o);
  remarks(j, o);
  links(j, c, entityPath(e.handle), &o);
  events(j, c, &o, top);
  j.EndObject();
}

// The writer fills `out` through a reference, so the string is complete only after the last
// EndObject.
std::string RdapErrorAnswer(int code, std::string_view title, std::string_view description) {
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  RdapConformance(j);
  j.Key("errorCode");
  j.Int(code);
  j.Key("title");
  j.String(title);
  j.Key("description");
  strings(j, {description});
  j.EndObject();
  return out;
}

// Writes a member, not a document: the caller must have an object open and must not write another
// "notices" into it. RdapSearchAnswer calls it ahead of the results.
void RdapTruncatedNotice(json::Writer& j) {
  j.Key("notices");
  j.BeginArray();
  j.BeginObject();
  j.Key("title");
  j.String("Search results truncated");
  j.Key("type");
  // The type is one of the fixed values RDAP defines for notices, which clients compare as text;
  // wording for people belongs in the description.
  j.String("result set truncated due to excessive load");
  j.Key("description");
  // strings() takes views, and the text joined here is a temporary. It lives until the call has
  // returned, which is long enough; keeping the list in a variable first would leave a dangling
  // view.
  strings(j, {"At most " + std::to_string(RdapIndex::kSearchLimit) +
              " results are listed; a narrower pattern lists the rest."});
  j.EndObject();
  j.EndArray();
}

std::string RdapHelpAnswer(const RdapContext& c) {
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  // Announces cidr0 although this answer holds no network, because help describes what the server
  // as a whole supports and the network answers use it.
  RdapConformance(j, true);
  j.Key("notices");
  j.BeginArray();
  j.BeginObject();
  j.Key("title");
  j.String("Queries");
  j.Key("description");
  strings(j, {"ip/{address} and ip/{address}/{length}: the most specific inetnum or inet6num",
              "autnum/{number}: the aut-num, or the as-block holding the number",
              "domain/{name}: a delegated zone, forward or reverse",
              "nameserver/{name}: a name server named by a delegation",
              "entity/{handle}: a person, role, organisation or maintainer",
              "domains?name=, nameservers?name=, entities?fn= and entities?handle=: searches "
              "with one * standing for any characters, at most " +
                  std::to_string(RdapIndex::kSearchLimit) + " results",
              "bootstrap/ipv4.json, ipv6.json, asn.json and dns.json: this registry's space"});
  // The link is written while the first notice is still open, so it belongs to that notice and not
  // to the answer as a whole.
  links(j, c, "/rdap/help", nullptr);
  j.EndObject();
  j.BeginObject();
  j.Key("title");
  j.String("Contact addresses");
  j.Key("description");
  strings(j, {"Entities carry the contact attributes of their objects as vCards. E-mail "
              "addresses of persons are not published here; roles, organisations and "
              "maintainers show theirs, and persons the contact: URIs they give."});
  j.EndObject();
  j.EndArray();
  j.EndObject();
  return out;
}

}  // namespace morvane
