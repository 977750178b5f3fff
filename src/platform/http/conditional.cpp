/*
 * Reads comma-separated request fields to decide which content codings an answer may use and
 * whether the client's copy is still current. ParseAcceptEncoding and NoneMatchHits walk their
 * field with forEachElement, passing a lambda that checks one element and records its finding in
 * captured locals. A false from the lambda ends the walk, and the caller then drops what was
 * recorded. NotModified applies NoneMatchHits to the If-None-Match lines and turns to dates only
 * when there are none.
 */
#include "platform/http/conditional.hpp"

#include <string>

#include "platform/http/transport.hpp"
#include "platform/text.hpp"
#include "platform/timetext.hpp"

namespace morvane::http {

namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// A qvalue: "0" or "1" with up to three decimals ("0.5", "1.000"), in thousandths.
std::optional<int> parseQ(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  // The decimals weigh 100, 10 and 1 thousandths, so "0.25" gives 200 + 50 = 250. The size limit
  // above ends the loop before a digit could meet a scale of 0.
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    q += (c - '0') * scale;
    scale /= 10;
  }
  // After a leading 1 only zeros fit: "1.001" adds up to 1001 and is refused.
  if (q > 1000) return std::nullopt;
  return q;
}

// Calls fn(element) for each comma-separated element, trimmed; empty elements are skipped,
// as the list syntax allows.
template <typename Fn>
bool forEachElement(std::string_view list, Fn&& fn) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view e = TrimBlanks(list.substr(0, comma));
    if (!e.empty() && !fn(e)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// The opaque part of an entity-tag ([W/]"..."), or none when `s` is not one.
std::optional<std::string_view> opaqueTag(std::string_view s) {
  if (s.starts_with("W/")) s.remove_prefix(2);
  // The size check keeps a lone quote from serving as both ends; two quotes give an empty tag,
  // which is valid.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string_view inner = s.substr(1, s.size() - 2);
  for (unsigned char c : inner) {
    // etagc: "!", 0x23-0x7E and obs-text; no quote, no blank, no control.
    if (c == '"' || c < 0x21 || c == 0x7f) return std::nullopt;
  }
  return inner;
}

}  // namespace

AcceptedCodings ParseAcceptEncoding(std::string_view field) {
  // Unset is not the same as 0: an unset coding falls back to "*", while a 0 refuses it. A
  // repeated coding keeps its last weight.
  std::optional<int> gzipQ, identityQ, anyQ;
  bool ok = forEachElement(field, [&](std::string_view e) {
    size_t semi = e.find(';');
    std::string_view coding = TrimBlanks(e.substr(0, semi));
    if (!isToken(coding)) return false;
    int q = 1000;
    while (semi != std::string_view::npos) {
      e.remove_prefix(semi + 1);
      semi = e.find(';');
      std::string_view param = TrimBlanks(e.substr(0, semi));
      size_t eq = param.find('=');
      if (eq == std::string_view::npos) return false;
      std::string_view name = TrimBlanks(param.substr(0, eq));
      if (!EqualFold(name, "q")) continue;  // other parameters do not change the weight
      std::optional<int> v = parseQ(TrimBlanks(param.substr(eq + 1)));
      if (!v) return false;
      q = *v;
    }
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip"))
      gzipQ = q;
    else if (EqualFold(coding, "identity"))
      identityQ = q;
    else if (coding == "*")
      anyQ = q;
    return true;
  });
  if (!ok) return {};
  AcceptedCodings out;
  // For "gzip, *;q=0" gzip is accepted and identity refused; for "gzip;q=0, *" it is the reverse.
  out.gzip = gzipQ ? *gzipQ > 0 : (anyQ && *anyQ > 0);
  out.identity = identityQ ? *identityQ > 0 : !(anyQ && *anyQ == 0);
  return out;
}

bool NoneMatchHits(std::string_view field, std::string_view etag) {
  field = TrimBlanks(field);
  if (field == "*") return true;
  std::optional<std::string_view> ours = opaqueTag(etag);
  if (!ours || field.empty()) return false;
  bool hit = false;
  bool ok = forEachElement(field, [&](std::string_view e) {
    std::optional<std::string_view> tag = opaqueTag(e);
    if (!tag) return false;
    // The walk goes on after a match, because a malformed element further on still voids the whole
    // value.
    if (*tag == *ours) hit = true;
    return true;
  });
  return ok && hit;
}

bool NotModified(const Headers& headers, std::string_view etag,
                 std::optional<std::chrono::system_clock::time_point> lastModified) {
  // With If-None-Match, If-Modified-Since is not looked at, even when the former is malformed.
  bool noneMatch = false, hit = false;
  // The field may come on several lines, so all headers are walked; a match on one line stands
  // whatever the later ones hold.
  for (const auto& [name, value] : headers.All()) {
    if (!EqualFold(name, "If-None-Match")) continue;
    noneMatch = true;
    hit = hit || NoneMatchHits(value, etag);
  }
  if (noneMatch) return hit;
  if (!lastModified || !headers.Has("If-Modified-Since")) return false;
  std::chrono::system_clock::time_point since;
  if (!ParseHTTPDate(std::string(TrimBlanks(headers.Get("If-Modified-Since"))), since))
    return false;
  return *lastModified <= since;
}

}  // namespace morvane::http
