// The RDAP objects as JSON (RFC 9083): IP networks, autonomous system numbers, domains, name
// servers and entities with their vCards, made from registry objects for one request, and the
// help, error and search-result answers around them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "history/index.hpp"
#include "platform/json.hpp"
#include "rdap/index.hpp"

namespace morvane {

// What every object of one answer is made with.
struct RdapContext {
  const RdapIndex& index;
  // The server's base URL ("http://host:port", empty for links relative to the server) and
  // the URL of the request, the context of every link in the answer.
  std::string base;
  std::string request;
  // The history up to the loaded commit, for the objects' events; none while it is not there.
  const HistoryIndex* history = nullptr;
};

// The rdapConformance member of a top-level answer; "cidr0" added for IP networks.
void RdapConformance(json::Writer& j, bool cidr0 = false);

// Each writes one object; `top` makes it an answer of its own (conformance and the time of
// the data) rather than one inside another.
void RdapIpNetwork(json::Writer& j, const RdapContext& c, const RegObject& o, const IPNet& net,
                   const RegObject* parent, bool top);
void RdapAutnum(json::Writer& j, const RdapContext& c, const RegObject& o, uint32_t first,
                uint32_t last, bool top);
void RdapDomainObject(json::Writer& j, const RdapContext& c, const RdapDomain& d, bool top);
void RdapNameServerObject(json::Writer& j, const RdapContext& c, const RdapNameServer& ns,
                          bool top);
void RdapEntityObject(json::Writer& j, const RdapContext& c, const RdapEntity& e, bool top);

// The answer to a search: `member` ("domainSearchResults" ...) listing what `write` writes,
// with the truncation notice when more matched than the answer lists.
template <typename T, typename W>
std::string RdapSearchAnswer(std::string_view member, const RdapFound<T>& found, W&& write);

// {"errorCode":..,"title":..,"description":[..]} with the conformance member.
std::string RdapErrorAnswer(int code, std::string_view title, std::string_view description);
// The help answer: the queries this server answers and its policies, as notices.
std::string RdapHelpAnswer(const RdapContext& c);
// The notice of a search that listed only the first kSearchLimit results.
void RdapTruncatedNotice(json::Writer& j);

template <typename T, typename W>
std::string RdapSearchAnswer(std::string_view member, const RdapFound<T>& found, W&& write) {
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  RdapConformance(j);
  if (found.truncated) RdapTruncatedNotice(j);
  j.Key(member);
  j.BeginArray();
  for (const T* item : found.items) write(j, *item);
  j.EndArray();
  j.EndObject();
  return out;
}

}  // namespace morvane
