// Content negotiation and conditional requests as pure functions of header field values:
// which content codings a client accepts (Accept-Encoding), and whether its copy of an answer
// is current (If-None-Match, If-Modified-Since). A malformed field counts as not sent.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/http/http.hpp"

namespace morvane::http {

struct AcceptedCodings {
  bool gzip = false;
  bool identity = true;  // false only when the client refused it (identity;q=0, *;q=0)
};

// The codings that `field` (an Accept-Encoding value, "" when absent) accepts: q-values
// honoured, an explicit entry before "*", "x-gzip" as "gzip". An absent or malformed field
// accepts identity alone.
AcceptedCodings ParseAcceptEncoding(std::string_view field);

// Whether an If-None-Match value matches `etag` ("*", or a list of entity-tags one of which
// equals it in the weak comparison); false for a malformed value.
bool NoneMatchHits(std::string_view field, std::string_view etag);

// Whether the request's preconditions leave its copy current, so that the answer is 304: an
// If-None-Match that matches `etag`; when there is no If-None-Match, an If-Modified-Since date
// at or after `lastModified` (when known).
bool NotModified(const Headers& headers, std::string_view etag,
                 std::optional<std::chrono::system_clock::time_point> lastModified);

}  // namespace morvane::http
