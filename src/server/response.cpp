/*
 * Sets the JSON headers and hands the body to the matching writer of the answer path, whether it
 * is a view, shared, streamed or prepared; a separate wrapper logs requests before passing them
 * on.
 */
#include "server/response.hpp"

#include "platform/log.hpp"

namespace morvane {

void JSONHeaders(http::ResponseWriter& w) {
  for (const auto& [name, value] : kJSONFields) w.Header().Set(name, value);
}

void ResponseJSON(http::ResponseWriter& w, const http::Request& r, std::string_view json) {
  JSONHeaders(w);
  WriteMade(w, r, json);
}

void ResponseJSON(http::ResponseWriter& w, const http::Request& r,
                  std::shared_ptr<const std::string> json) {
  // Set before the null check, so that an answer of "null" carries the same headers.
  JSONHeaders(w);
  // The answer of a reference that holds nothing, as it always went: plain.
  if (!json) return w.Write("null");
  WriteMade(w, r, std::move(json));
}

void ResponseJSONStream(http::ResponseWriter& w, const http::Request& r,
                        http::ResponseWriter::BodySource next) {
  JSONHeaders(w);
  WriteMadeStream(w, r, std::move(next));
}

void ResponseJSONPrepared(http::ResponseWriter& w, const http::Request& r,
                          const std::shared_ptr<const void>& owner,
                          std::initializer_list<PreparedPart> parts) {
  JSONHeaders(w);
  WritePrepared(w, r, owner, parts);
}

http::Handler requestLogger(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Checked first so that the entry's fields are not put together for each request when debug
    // logging is off.
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("HTTP Request", {{"method", r.method}, {"URL", r.target}, {"Remote", r.remote}});
    }
    next(w, r);
  };
}

}  // namespace morvane
