// Counters of the requests that reach the routes: by route and status, their durations as a
// histogram, and the body bytes of their answers. Each serving thread counts into a block of
// its own, so the request path takes no lock and shares no cache line; a reader adds the blocks
// up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/http.hpp"
#include "server/metrics_text.hpp"

namespace morvane {

// Counts requests below `prefix` ("/api/lookup") under a route label of their own. The API's
// routes are known from the start; a module with routes of its own adds them at start-up, before
// serving. The rest count as "/api" (other API paths) or "/" (static pages). False (and not
// added) when the table is full.
bool AddMetricsRoute(std::string_view prefix);

// Wraps the server's root handler so that every request it gets is counted, those that the
// router answers itself (301 to a clean path, 404, 405) included.
http::Handler MeasureRequests(http::Handler next);

// Records one answered request of the path `path`.
void RecordRequest(std::string_view path, int status, std::chrono::nanoseconds duration,
                   uint64_t bodyBytes);

// Appends the request families (morvane_http_requests_total, ..._request_duration_seconds,
// ..._response_body_bytes_total) and the connection gauges.
void WriteRequestMetrics(MetricsText& out);

// Passes an answer through to `inner`, notes its status and body size, and records the request
// on Finish. An answer handed to a worker (Defer) is recorded by the worker when it is done. The
// duration runs to the end of the handler: later parts of a streamed answer are not in it, but
// their bytes are counted.
class MeasuredWriter : public http::ResponseWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // `path` must stay valid until the answer is recorded, as the request does.
  MeasuredWriter(http::ResponseWriter& inner, std::string_view path, Clock::time_point start)
      : inner_(inner), path_(path), start_(start) {}
  using http::ResponseWriter::WriteShared;
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (!started_) status_ = status;
    started_ = true;
    inner_.WriteHeader(status);
  }
  void WritePreparedHead(const http::PreparedHead& head) override {
    if (!started_) status_ = head.Status();
    started_ = true;
    inner_.WritePreparedHead(head);
  }
  void Write(std::string_view data) override {
    started_ = true;
    bytes_ += data.size();
    inner_.Write(data);
  }
  void WriteShared(std::shared_ptr<const void> owner, std::string_view data) override {
    started_ = true;
    bytes_ += data.size();
    inner_.WriteShared(std::move(owner), data);
  }
  void WriteFile(std::shared_ptr<const void> owner, std::string_view data, int fd,
                 uint64_t offset) override {
    started_ = true;
    bytes_ += data.size();
    inner_.WriteFile(std::move(owner), data, fd, offset);
  }
  // The parts go to `inner` as it asks for them (the transport after the handler has
  // returned); their bytes are counted as they are made.
  void WriteStream(BodySource next) override;
  bool Defer(std::function<void(http::ResponseWriter&)> work) override;
  // The request is recorded as the handler ends; the feed's parts that follow are not counted.
  bool Follow(http::Feed& feed, uint64_t after) override {
    started_ = true;
    bool taken = inner_.Follow(feed, after);
    if (!taken) status_ = 503;
    return taken;
  }
  // Records the request, unless a worker took it over.
  void Finish();

  int Status() const { return status_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  http::ResponseWriter& inner_;
  std::string_view path_;
  Clock::time_point start_;
  int status_ = 200;
  bool started_ = false;
  bool deferred_ = false;
  uint64_t bytes_ = 0;
};

}  // namespace morvane
