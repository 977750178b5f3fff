/*
 * Counts requests by route, status and duration, and renders the sums as metrics text.
 * MeasureRequests wraps each answer in a MeasuredWriter, which collects status and body bytes as
 * the handler writes and passes them to RecordRequest on Finish. Counting threads write only to a
 * Block of their own; WriteRequestMetrics adds the blocks up under the mutex and formats from that
 * local sum. Both sides index the same route table, so an entry keeps its position once added.
 */
#include "server/request_metrics.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/connection_count.hpp"

namespace morvane {

namespace {

constexpr size_t kMaxRoutes = 16;
constexpr int kFirstStatus = 100;
constexpr int kStatuses = 500;  // 100 to 599
// Upper bounds in seconds; one more bucket above the last for +Inf.
constexpr std::array<double, 16> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                            0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                            1,      2.5,     5,      10};

// Written by its own thread alone (a relaxed load and store, no read-modify-write), read by
// any.
using Count = std::atomic<uint64_t>;
inline void bump(Count& c, uint64_t by = 1) {
  c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct Block {
  Count requests[kMaxRoutes][kStatuses] = {};
  Count buckets[kMaxRoutes][kBounds.size() + 1] = {};
  Count nanos[kMaxRoutes] = {};
  Count bytes[kMaxRoutes] = {};
};

// Route labels: the two fall-backs first, then the prefixes in the order added. Filled before
// serving and read-only afterwards; `routeCount` publishes the entries it covers.
std::array<std::string, kMaxRoutes> routes = {
    "/", "/api", "/api/registry", "/api/roa", "/api/dns", "/api/status", "/api/metrics"};
std::atomic<size_t> routeCount{7};

std::mutex blocksMutex;  // taken once per thread, on its first request
// Callers hold blocksMutex, as another thread may be adding its block. Growth moves the
// unique_ptrs, not the Blocks, so pointers kept by ownBlock stay valid.
std::vector<std::unique_ptr<Block>>& blocks() {
  static std::vector<std::unique_ptr<Block>> all;
  return all;
}

Block& ownBlock() {
  // Blocks outlive their threads: counts stay in the totals.
  thread_local Block* mine = [] {
    std::lock_guard<std::mutex> lock(blocksMutex);
    blocks().push_back(std::make_unique<Block>());
    return blocks().back().get();
  }();
  return *mine;
}

// Matches whole segments: "/api/roa" covers itself and "/api/roa/x" but not "/api/roam". Prefixes
// are therefore given without a trailing slash.
bool under(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// The longest route the path is under: a module's routes may lie below another's
// ("/api/roa/changes" below "/api/roa").
size_t routeOf(std::string_view path) {
  size_t n = routeCount.load(std::memory_order_acquire);
  size_t found = under(path, "/api") ? 1 : 0;
  // Starts past the two fall-backs, which give way to the first specific match; after that only a
  // longer prefix replaces it, so of two equal ones the earlier gets the counts.
  for (size_t i = 2; i < n; ++i)
    if (under(path, routes[i]) && (found < 2 || routes[i].size() > routes[found].size())) found = i;
  return found;
}

}  // namespace

bool AddMetricsRoute(std::string_view prefix) {
  size_t n = routeCount.load();
  if (n == kMaxRoutes) return false;
  // The string must be complete before the count covers it; the release store pairs with the
  // readers' acquire loads. Calls must not overlap, or two could fill the same slot.
  routes[n] = std::string(prefix);
  routeCount.store(n + 1, std::memory_order_release);
  return true;
}

void RecordRequest(std::string_view path, int status, std::chrono::nanoseconds duration,
                   uint64_t bodyBytes) {
  Block& b = ownBlock();
  size_t route = routeOf(path);
  // Clamped to keep the index inside the table: 42 counts as 100, 700 as 599.
  int s = status < kFirstStatus                ? kFirstStatus
          : status >= kFirstStatus + kStatuses ? kFirstStatus + kStatuses - 1
                                               : status;
  bump(b.requests[route][s - kFirstStatus]);
  double seconds = std::chrono::duration<double>(duration).count();
  // Bounds are inclusive: 0.3 s passes 0.25, stops at 0.5 and lands in bucket 11; 12 s passes all
  // 16 and lands in +Inf. Only that bucket is raised here.
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  bump(b.buckets[route][bucket]);
  bump(b.nanos[route], static_cast<uint64_t>(duration.count() < 0 ? 0 : duration.count()));
  bump(b.bytes[route], bodyBytes);
}

void WriteRequestMetrics(MetricsText& out) {
  size_t n = routeCount.load(std::memory_order_acquire);
  Block total;
  {
    // The lock keeps the list of blocks still, not the counters: threads go on counting, so the
    // sums are not of one instant. Formatting waits until it is released.
    std::lock_guard<std::mutex> lock(blocksMutex);
    for (const auto& b : blocks()) {
      for (size_t r = 0; r < n; ++r) {
        for (int s = 0; s < kStatuses; ++s)
          bump(total.requests[r][s], b->requests[r][s].load(std::memory_order_relaxed));
        for (size_t k = 0; k <= kBounds.size(); ++k)
          bump(total.buckets[r][k], b->buckets[r][k].load(std::memory_order_relaxed));
        bump(total.nanos[r], b->nanos[r].load(std::memory_order_relaxed));
        bump(total.bytes[r], b->bytes[r].load(std::memory_order_relaxed));
      }
    }
  }

  out.Family("morvane_http_requests_total", "counter",
             "HTTP requests answered by the routes, by route prefix and status code.");
  for (size_t r = 0; r < n; ++r) {
    for (int s = 0; s < kStatuses; ++s) {
      uint64_t v = total.requests[r][s].load();
      if (v == 0) continue;
      std::string code = std::to_string(s + kFirstStatus);
      out.Sample("morvane_http_requests_total", {{"route", routes[r]}, {"code", code}}, v);
    }
  }

  out.Family("morvane_http_request_duration_seconds", "histogram",
             "Time from the start of routing to the end of the handler, by route prefix.");
  for (size_t r = 0; r < n; ++r) {
    uint64_t cumulative = 0;
    // Summed from the same local buckets as the samples below, so the +Inf sample equals the
    // count. Buckets holding 3, 0, 2 are written as 3, 3, 5.
    for (size_t k = 0; k <= kBounds.size(); ++k) cumulative += total.buckets[r][k].load();
    if (cumulative == 0) continue;
    uint64_t sofar = 0;
    for (size_t k = 0; k <= kBounds.size(); ++k) {
      sofar += total.buckets[r][k].load();
      std::string le = k < kBounds.size() ? FormatMetricValue(kBounds[k]) : "+Inf";
      out.Sample("morvane_http_request_duration_seconds_bucket", {{"route", routes[r]}, {"le", le}},
                 sofar);
    }
    out.Sample("morvane_http_request_duration_seconds_sum", {{"route", routes[r]}},
               static_cast<double>(total.nanos[r].load()) / 1e9);
    out.Sample("morvane_http_request_duration_seconds_count", {{"route", routes[r]}}, cumulative);
  }

  out.Family("morvane_http_response_body_bytes_total", "counter",
             "Body bytes of the answers, by route prefix.");
  for (size_t r = 0; r < n; ++r) {
    out.Sample("morvane_http_response_body_bytes_total", {{"route", routes[r]}},
               total.bytes[r].load());
  }

  out.Family("morvane_http_open_connections", "gauge", "Client connections open now.");
  out.Sample("morvane_http_open_connections", {}, http::ConnectionCount::Open());
  out.Counter("morvane_http_connections_total", "Client connections accepted.",
              http::ConnectionCount::Accepted());
}

void MeasuredWriter::WriteStream(BodySource next) {
  started_ = true;
  // Resolved now, since parts may be made after the handler has returned, when the path may be
  // gone; the lambda needs only the index.
  size_t route = routeOf(path_);
  inner_.WriteStream([next = std::move(next), route](std::string& part) {
    size_t before = part.size();
    bool more = next(part);
    // The block is looked up for each part, because it must belong to the thread making that part.
    // `part` may already hold bytes, so only its growth is added.
    if (part.size() > before) bump(ownBlock().bytes[route], part.size() - before);
    return more;
  });
}

bool MeasuredWriter::Defer(std::function<void(http::ResponseWriter&)> work) {
  deferred_ = true;
  bool taken = inner_.Defer(
      [work = std::move(work), path = path_, start = start_](http::ResponseWriter& dw) {
        // Keeps the original start, so the wait for a worker is in the duration. `path` is a view
        // and must outlive the work.
        MeasuredWriter measured(dw, path, start);
        work(measured);
        measured.Finish();
      });
  if (!taken) {
    // The transport has answered 503 itself; this request is recorded as usual.
    deferred_ = false;
    if (!started_) status_ = 503;
    started_ = true;
  }
  return taken;
}

http::Handler MeasureRequests(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    MeasuredWriter measured(w, r.path, MeasuredWriter::Clock::now());
    next(measured, r);
    measured.Finish();
  };
}

void MeasuredWriter::Finish() {
  // The worker's own MeasuredWriter records a deferred request, so it is counted once.
  if (deferred_) return;
  RecordRequest(path_, status_, Clock::now() - start_, bytes_);
}

}  // namespace morvane
