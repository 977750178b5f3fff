/*
 * Percent-coding, query lookup, header storage and the plain-text error answer that handlers use.
 * Path and query decoding share one decoder that differs only in how it treats "+". Query lookups
 * split the still encoded text into pairs first and decode each pair afterwards, so an escaped "&"
 * or "=" stays part of its name or value. Header fields sit in a vector whose slots outlive their
 * use, with a count marking the live ones.
 */
#include "platform/http/http.hpp"

#include <string>

#include "platform/text.hpp"

namespace morvane::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, `out` keeps what was decoded before the bad escape, so callers must not use it.
bool unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Runs of plain characters are copied whole.
    size_t next = i;
    while (next < in.size() && in[next] != '%' && (in[next] != '+' || !plusIsSpace)) ++next;
    out.append(in.data() + i, next - i);
    if (next == in.size()) return true;
    i = next;
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%2" has i = 0 and size 2, and fails here.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Leaves i on the second digit; the loop's ++i then steps past it. "%2F" gives 2 * 16 + 15 =
      // 47, "/".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Calls `fn(key, value, hasValue)` for each "&"-separated pair of the raw query, still encoded.
template <typename Fn>
void forEachPair(std::string_view query, Fn&& fn) {
  // "a=1&&b&c=x=y" yields (a, 1), then b without a value, then (c, x=y): empty pairs are skipped
  // and only the first "=" splits.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      fn(pair, std::string_view(), false);
    } else {
      fn(pair.substr(0, eq), pair.substr(eq + 1), true);
    }
  }
}

// Bytes that may stand unescaped in a path: unreserved characters, "/" and the sub-delimiters
// that cannot end or restart the path.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  // A replaced field moves to the end of the order.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Reuses a slot left behind by Del or Clear, with its strings' capacity, before growing the
  // vector. A view from Get is therefore good only until the next change.
  if (size_ == items_.size()) items_.emplace_back();
  items_[size_].first.assign(name);
  items_[size_].second.assign(value);
  ++size_;
}

void Headers::Del(std::string_view name) {
  size_t kept = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (EqualFold(items_[i].first, name)) continue;
    // Swapping keeps the order of the remaining fields and parks removed ones behind size_ for
    // reuse: deleting A from A, B, C leaves B, C, then A unused.
    if (kept != i) std::swap(items_[kept], items_[i]);
    ++kept;
  }
  size_ = kept;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& kv : All()) {
    if (EqualFold(kv.first, name)) return kv.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& kv : All()) {
    if (EqualFold(kv.first, name)) return true;
  }
  return false;
}

std::string_view Request::Var(std::string_view name) const {
  for (const auto& kv : vars) {
    if (kv.first == name) return kv.second;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> values;
  std::string key, value;
  forEachPair(rawQuery, [&](std::string_view k, std::string_view v, bool) {
    // A pair with a malformed escape is dropped, as if it had not been sent.
    if (!UnescapeQuery(k, key) || key != name) return;
    if (!UnescapeQuery(v, value)) return;
    values.push_back(value);
  });
  return values;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  std::string key, value;
  forEachPair(rawQuery, [&](std::string_view k, std::string_view v, bool) {
    if (found || !UnescapeQuery(k, key) || key != name) return;
    // The value must decode too; after a malformed pair, a later well-formed one can still match.
    found = UnescapeQuery(v, value);
  });
  return found;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set earlier would describe another body. Fields must be changed before WriteHeader.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  w.Write(body);
}

bool UnescapePath(std::string_view in, std::string& out) {
  return unescape(in, out, false);
}

bool UnescapeQuery(std::string_view in, std::string& out) {
  return unescape(in, out, true);
}

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 128 up give valid indexes into hex: 0xE9 becomes "%E9". "%"
  // itself is escaped, so UnescapePath restores the input.
  for (unsigned char c : path) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace morvane::http
