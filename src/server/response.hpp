// JSON answers and request logging, shared by every endpoint. ResponseJSON is the one way JSON
// answers are written: the headers every API answer carries, then the bytes through the answer
// path of server/answer.hpp (gzip when the request accepts it). Validators are the handler's:
// AnswerNotModified before the answer is made.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "server/answer.hpp"

namespace morvane {

// The headers of a JSON answer: Content-Type "application/json" and
// Access-Control-Allow-Origin "*"; JSONHeaders sets them.
inline constexpr PreparedHeads::Field kJSONFields[] = {{"Content-Type", "application/json"},
                                                       {"Access-Control-Allow-Origin", "*"}};
void JSONHeaders(http::ResponseWriter& w);
// Writes `json` (already encoded) as the answer to `r`: the JSON headers and the bytes
// unchanged, compressed as WriteMade does; status as set before (200 otherwise).
void ResponseJSON(http::ResponseWriter& w, const http::Request& r, std::string_view json);
// The same for an answer made once and shared between requests: no copy is made of a plain
// answer. An empty one is written as null.
void ResponseJSON(http::ResponseWriter& w, const http::Request& r,
                  std::shared_ptr<const std::string> json);
// The same for an answer made in parts (see ResponseWriter::WriteStream and WriteMadeStream).
void ResponseJSONStream(http::ResponseWriter& w, const http::Request& r,
                        http::ResponseWriter::BodySource next);
// The same for an answer rendered and compressed once per load (see WritePrepared).
void ResponseJSONPrepared(http::ResponseWriter& w, const http::Request& r,
                          const std::shared_ptr<const void>& owner,
                          std::initializer_list<PreparedPart> parts);

// Wraps `next` so that each request first leaves the debug entry "HTTP Request" with method,
// URL and Remote.
http::Handler requestLogger(http::Handler next);

}  // namespace morvane
