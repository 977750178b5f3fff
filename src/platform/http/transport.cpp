/*
 * Takes a request target apart, judges whether a request's header fields leave its end clear, and
 * builds the text of an answer's head. A head is made in two steps on one string: AppendHeadStart
 * replaces what it holds with the status line and the caller's fields, then AppendHeadEnd adds the
 * date, the framing and the closing blank line. The bool returned by the first step has to reach
 * the second, or the head ends up with two Date lines or none. The cached date is kept per thread,
 * so it needs no lock.
 */
#include "platform/http/transport.hpp"

#include <chrono>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text.hpp"
#include "platform/timetext.hpp"

namespace morvane::http {

namespace {

// The length of the start of `text` that holds no CR, LF or NUL: sixteen bytes at a time
// while it can.
size_t cleanRun(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
  // Only whole blocks are loaded, so no read passes the end of the text; the plain loop below
  // takes the last bytes, fifteen at most.
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, nul));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first hit: an
    // LF at byte 20 shows up in the second block (i = 16) as bit 4, which gives 20.
    if (int bits = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(bits));
  }
#endif
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') break;
  }
  return i;
}

// Header names and values must not break the header block: line breaks become blanks.
void appendClean(std::string& out, std::string_view text) {
  size_t start = cleanRun(text);
  out.append(text.data(), start);
  if (start == text.size()) return;
  // From here `start` marks the first byte not yet copied. Each bad byte gets a blank of its own,
  // so the length stays the same: "a\r\nb" becomes "a", two blanks and "b".
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n' && c != '\0') continue;
    out.append(text.data() + start, i - start);
    out.push_back(' ');
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

}  // namespace

bool SplitTarget(Request& r) {
  std::string_view t = r.target;
  // Absolute form, as sent to proxies: keep what follows the authority.
  bool absolute = t.starts_with("http://") || t.starts_with("https://");
  if (absolute) {
    size_t end = t.find_first_of("/?", t.find("//") + 2);
    t = end == std::string_view::npos ? std::string_view() : t.substr(end);
  }
  size_t q = t.find('?');
  r.rawPath.assign(t.substr(0, q));
  if (absolute && r.rawPath.empty()) r.rawPath = "/";
  if (q == std::string_view::npos) {
    r.rawQuery.clear();
  } else {
    r.rawQuery.assign(t.substr(q + 1));
  }
  // Unescaping comes after the split, so an escaped question mark in the path is not taken for the
  // start of the query.
  return UnescapePath(r.rawPath, r.path);
}

// The views point at string literals and so stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool AppendFields(std::string& out, const Headers& headers) {
  bool hasDate = false;
  for (const auto& [name, value] : headers.All()) {
    // The transport owns framing and connection handling.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    // A Date from the caller is still copied below; the flag only keeps AppendHeadEnd from adding
    // a second one.
    if (EqualFold(name, "Date")) hasDate = true;
    appendClean(out, name);
    out.append(": ");
    appendClean(out, value);
    out.append("\r\n");
  }
  return hasDate;
}

bool AppendHeadStart(std::string& out, int status, const Headers& headers) {
  // Keeps the code at three digits, and non-negative for the cast below: 99 or 1000 goes out as
  // 500 with that status's phrase.
  if (status < 100 || status > 999) status = 500;
  out.clear();
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<unsigned>(status));
  // This blank is written even when the phrase is empty, since the status line's grammar asks for
  // it.
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
  return AppendFields(out, headers);
}

void AppendHeadEnd(std::string& out, bool hasDate, std::string_view date, long long length,
                   bool close, bool keepAlive10) {
  if (!hasDate) out.append("Date: ").append(date).append("\r\n");
  // The two framings exclude each other. A length of 0 still gets its Content-Length line, while
  // -1 gets no framing line at all.
  if (length == kChunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (length >= 0) {
    out.append("Content-Length: ");
    AppendNumber(out, static_cast<unsigned long long>(length));
    out.append("\r\n");
  }
  // Closing wins when both flags are set; with neither, no Connection line is written.
  if (close)
    out.append("Connection: close\r\n");
  else if (keepAlive10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

void AppendHead(std::string& out, int status, const Headers& headers, std::string_view date,
                long long length, bool close, bool keepAlive10) {
  const bool hasDate = AppendHeadStart(out, status, headers);
  AppendHeadEnd(out, hasDate, date, length, close, keepAlive10);
}

// Renders the first half of the head once; hasDate_ keeps the flag that AppendHeadEnd needs to
// complete it. status_ holds the number as passed, even where bytes_ shows 500 in its place.
PreparedHead::PreparedHead(int status, const Headers& fields) : status_(status), fields_(fields) {
  hasDate_ = AppendHeadStart(bytes_, status, fields);
}

std::string_view CachedDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared for difference, not order, so a clock set back also refreshes the text. The returned
  // view points into this thread's string and holds only until a later call on the thread rewrites
  // it.
  if (s != second) {
    second = s;
    text = FormatHTTPDate(now);
  }
  return text;
}

bool FramingValid(const Headers& fields, unsigned version) {
  int hosts = 0;
  bool coded = false;
  // Lives across fields, so a "chunked" field followed by a "gzip" field fails just as "chunked,
  // gzip" does, while "gzip, chunked" passes.
  bool chunkedLast = false;
  for (const auto& [name, value] : fields.All()) {
    if (EqualFold(name, "Host")) {
      ++hosts;
      continue;
    }
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    // The field's lists, in order, form one list of codings; empty elements do not count.
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = TrimBlanks(list.substr(0, comma));
      // A comma at the very end leaves an empty rest, which ends the loop.
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item.empty()) continue;
      std::string_view coding = TrimBlanks(item.substr(0, item.find(';')));
      // Chunked applied twice, or any coding after it, leaves the end of the body unknown.
      if (chunkedLast) return false;
      coded = true;
      chunkedLast = EqualFold(coding, "chunked");
    }
  }
  if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
  if (!coded) return true;
  // Any coding at all rules out a version below 11, even when chunked comes last.
  return version >= 11 && chunkedLast;
}

}  // namespace morvane::http
