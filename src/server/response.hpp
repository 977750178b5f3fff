// JSON answers and request logging, shared by every endpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace morvane {

// Sets the headers of a JSON answer: Content-Type "application/json" and
// Access-Control-Allow-Origin "*".
void JSONHeaders(http::ResponseWriter& w);
// Writes `json` (already encoded) as the answer: Content-Type "application/json",
// Access-Control-Allow-Origin "*", the bytes unchanged, status as set before (200 otherwise).
void ResponseJSON(http::ResponseWriter& w, std::string_view json);
// The same for an answer rendered once and shared between requests: no copy is made.
void ResponseJSON(http::ResponseWriter& w, const std::shared_ptr<const std::string>& json);

// The same for an answer made in parts (see ResponseWriter::WriteStream).
void ResponseJSONStream(http::ResponseWriter& w, http::ResponseWriter::BodySource next);

// Wraps `next` so that each request first leaves the debug entry "HTTP Request" with method,
// URL and Remote.
http::Handler requestLogger(http::Handler next);

}  // namespace morvane
