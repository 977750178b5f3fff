#include "server/response.hpp"

#include "platform/log.hpp"

namespace morvane {

void JSONHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Access-Control-Allow-Origin", "*");
}

void ResponseJSON(http::ResponseWriter& w, std::string_view json) {
  JSONHeaders(w);
  w.Write(json);
}

void ResponseJSON(http::ResponseWriter& w, const std::shared_ptr<const std::string>& json) {
  JSONHeaders(w);
  if (json)
    w.WriteShared(json);
  else
    w.Write("null");
}

void ResponseJSONStream(http::ResponseWriter& w, http::ResponseWriter::BodySource next) {
  JSONHeaders(w);
  w.WriteStream(std::move(next));
}

http::Handler requestLogger(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("HTTP Request", {{"method", r.method}, {"URL", r.target}, {"Remote", r.remote}});
    }
    next(w, r);
  };
}

}  // namespace morvane
