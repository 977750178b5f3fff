// Pieces of the transport that do not need the network library: request targets, the
// answer's status line and headers, the cached Date text. Used by the connection and tested on
// their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace morvane::http {

// Beyond these a request is refused (431, 413); both are generous for a read-only API.
inline constexpr size_t kHeaderLimit = 1 << 20;
inline constexpr size_t kBodyLimit = 1 << 20;
// The most that one header field's name, and its value, may hold (the parser's container
// stores these sizes in 16 bits); a longer field is refused with 431.
inline constexpr size_t kFieldLimit = 65533;

// Splits `r.target` into rawPath, path and rawQuery; false when the path holds a malformed
// escape. An absolute target ("http://host/p") yields its path.
bool SplitTarget(Request& r);

// The reason phrase of a status, "" when unknown.
std::string_view StatusText(int status);

// `length` of an answer whose body follows in chunks.
inline constexpr long long kChunked = -2;

// Appends the header fields of an answer as lines, leaving out those the transport owns
// (Content-Length, Transfer-Encoding, Connection); returns whether they hold a Date.
bool AppendFields(std::string& out, const Headers& headers);
// Replaces `out` with the status line and AppendFields of `headers`.
bool AppendHeadStart(std::string& out, int status, const Headers& headers);
// Appends the transport's own fields (Date unless `hasDate`, the framing, Connection) and the
// blank line that ends the head.
void AppendHeadEnd(std::string& out, bool hasDate, std::string_view date, long long length,
                   bool close, bool keepAlive10);

// Replaces `out` with the status line and header block of an answer (AppendHeadStart, then
// AppendHeadEnd). `length` -1 means no
// Content-Length (answers without a body), kChunked a chunked body. Header values are cleared
// of line breaks.
void AppendHead(std::string& out, int status, const Headers& headers, std::string_view date,
                long long length, bool close, bool keepAlive10);

// Whether a request's header fields say unambiguously where it ends: a Transfer-Encoding
// only in HTTP/1.1 and with chunked as its last coding, applied once; and exactly one Host
// in HTTP/1.1, at most one before. `version` is 10 or 11.
bool FramingValid(const Headers& fields, unsigned version);

// The Date header text of the current second, refreshed at most once a second per thread.
std::string_view CachedDate();

}  // namespace morvane::http
