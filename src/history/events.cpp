// The events are made on a thread of their own: a load notes its commit and ROA set, and once
// the history index holds that commit, the commits it brought get their events, published to
// the feed that every stream follows and kept (the newest 1,000) for clients that reconnect.
#include "history/events.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "history/commit_events.hpp"
#include "history/service.hpp"
#include "platform/http/feed.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "platform/published.hpp"
#include "roa/current.hpp"
#include "server/pending_load.hpp"
#include "server/request_metrics.hpp"
#include "server/status.hpp"

namespace morvane {

namespace {

constexpr size_t kKept = 1000;      // events kept, and the most a reconnecting client gets
constexpr size_t kStreams = 10000;  // streams open at once; 503 beyond
constexpr std::string_view kRetry = "retry: 5000\n\n";

http::Feed& feed() {
  static http::Feed f({.maxFollowers = kStreams,
                       .keep = kKept,
                       .heartbeat = ": keep-alive\n\n",
                       .every = std::chrono::seconds(20)});
  return f;
}

struct Kept {
  std::string hash;
  std::shared_ptr<const std::string> text;
};

// What the events have reached, published after each load's events.
struct Reached {
  uint64_t last = 0;         // the feed's number of the newest event
  std::string commit;        // the newest load the events have reached
  std::vector<Kept> events;  // oldest first
  uint64_t made = 0;         // events made since start
};

Published<Reached>& reached() {
  static Published<Reached> r;
  return r;
}

struct Load {
  std::string commit;
  std::shared_ptr<const ROA> set;  // none when the load built no set: the old one stays
};

class Maker {
 public:
  void Loaded(Load load) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(load));
    woken_ = true;
    cv_.notify_all();
    // Lives as long as the process, as the indexer does.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  void Indexed() {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return woken_; });
        woken_ = false;
      }
      // Each load in turn, once the index holds its commit.
      while (auto snap = indexed()) {
        Load load;
        {
          std::lock_guard<std::mutex> lock(mu_);
          load = std::move(pending_.front());
          pending_.pop_front();
        }
        process(load, *snap);
      }
    }
  }

  // The index, when it holds the oldest load waiting. A load whose commit the index never got
  // (the branch moved on before it was indexed) gives way to a later one that it has.
  std::shared_ptr<const HistorySnapshot> indexed() {
    HistoryIndexer* x = RunningIndexer();
    auto snap = x ? x->Current() : nullptr;
    if (!snap) return nullptr;
    auto has = [&](const Load& l) {
      uint32_t c = 0;
      return snap->index->FindCommit(l.commit, c) == HistoryIndex::Found::Yes;
    };
    std::lock_guard<std::mutex> lock(mu_);
    while (!pending_.empty() && !has(pending_.front())) {
      if (std::none_of(pending_.begin() + 1, pending_.end(), has)) return nullptr;
      pending_.pop_front();
    }
    return pending_.empty() ? nullptr : snap;
  }

  void process(const Load& load, const HistorySnapshot& snap);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Load> pending_;
  bool woken_ = false;
  std::thread thread_;
  // The thread's own: the load the events have reached and its ROA contents.
  std::string base_;
  std::vector<RoaContent> baseRoa_;
  bool haveBase_ = false;
};

Maker& maker() {
  static Maker m;
  return m;
}

void Maker::process(const Load& load, const HistorySnapshot& snap) {
  // A load that built no set keeps the set before it.
  std::vector<RoaContent> now = load.set ? RoaContents(*load.set) : baseRoa_;
  auto was = reached().load();
  auto next = was ? std::make_shared<Reached>(*was) : std::make_shared<Reached>();
  next->commit = load.commit;
  // The first load is where the stream starts; a load of the same commit brings nothing.
  const HistoryIndex& x = *snap.index;
  BlobReader* blobs = RunningBlobs();
  uint32_t c = 0, p = 0;
  x.FindCommit(load.commit, c);
  if (haveBase_ && load.commit != base_ && blobs) {
    // After a force-push the old commit is off the line: the new one alone is new.
    const bool onLine = x.FindCommit(base_, p) == HistoryIndex::Found::Yes && p < c;
    uint32_t first = onLine ? p + 1 : c;
    if (c + 1 - first > kKept) first = c + 1 - static_cast<uint32_t>(kKept);
    HistoryRoa history(x, *blobs);
    // The contents at k - 1 as the loop goes.
    std::vector<RoaContent> set;
    if (first == p + 1 || !onLine || !history.At(first - 1, set)) set = baseRoa_;
    for (uint32_t k = first; k <= c; ++k) {
      RoaCounts counts;
      if (k == c && !load.set)
        now = set;
      else if (k == c)
        counts = CountRoaChanges(set, now);
      else
        history.Advance(k, set, counts);  // git failed: counted as no change; logged
      auto text = std::make_shared<const std::string>(EventText(x, k, counts));
      next->last = feed().Publish(text);
      next->events.push_back({x.Hex(k), std::move(text)});
      ++next->made;
    }
    if (next->events.size() > kKept)
      next->events.erase(next->events.begin(), next->events.end() - static_cast<ptrdiff_t>(kKept));
  }
  // After the feed: a stream that begins from the old state still gets these from the feed.
  reached().publish(std::move(next));
  base_ = load.commit;
  baseRoa_ = std::move(now);
  haveBase_ = true;
}

// Events made from the history for reconnecting clients, for commits that no load here
// brought: the newest few thousand kept, made one request at a time.
class HistoryEvents {
 public:
  // The events of commits [from, to] of the index into `out`; false when git failed.
  bool Make(const HistoryIndex& x, uint32_t from, uint32_t to,
            std::vector<std::shared_ptr<const std::string>>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    BlobReader* blobs = RunningBlobs();
    if (!blobs) return false;
    HistoryRoa history(x, *blobs);
    std::vector<RoaContent> set;  // the contents at k - 1, when known
    bool known = false;
    for (uint32_t k = from; k <= to; ++k) {
      const std::string hash = x.Hex(k);
      if (auto it = made_.find(hash); it != made_.end()) {
        out.push_back(it->second);
        known = false;
        continue;
      }
      if (!known && k > 0 && !history.At(k - 1, set)) return false;
      if (!known && k == 0) set.clear();
      RoaCounts counts;
      if (!history.Advance(k, set, counts)) return false;
      known = true;
      auto text = std::make_shared<const std::string>(EventText(x, k, counts));
      keep(hash, text);
      out.push_back(std::move(text));
    }
    return true;
  }

 private:
  void keep(const std::string& hash, std::shared_ptr<const std::string> text) {
    made_.emplace(hash, std::move(text));
    order_.push_back(hash);
    if (order_.size() <= 4 * kKept) return;
    made_.erase(order_.front());
    order_.pop_front();
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> made_;
  std::deque<std::string> order_;
};

HistoryEvents& historyEvents() {
  static HistoryEvents h;
  return h;
}

// The commits whose events a client that last had `id` is owed: (from, to] on the index's
// line, the newest kKept of them. False when it is owed none.
bool owed(const HistoryIndex& x, std::string_view id, const Reached& at, uint32_t& from,
          uint32_t& to) {
  uint32_t i = 0, e = 0;
  if (id.size() != 40 && id.size() != 64) return false;
  if (x.FindCommit(id, i) != HistoryIndex::Found::Yes) return false;
  if (x.FindCommit(at.commit, e) != HistoryIndex::Found::Yes || e <= i) return false;
  from = std::max<uint32_t>(i + 1, e + 1 > kKept ? e + 1 - static_cast<uint32_t>(kKept) : 0);
  to = e;
  return true;
}

void streamHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Access-Control-Allow-Origin", "*");
}

void eventsHandler(http::ResponseWriter& w, http::Request& r) {
  streamHeaders(w);
  std::string id(r.headers.Get("Last-Event-ID"));
  if (id.empty()) {
    auto q = r.QueryValues("lastEventId");
    if (!q.empty()) id = q.front();
  }
  std::shared_ptr<const Reached> at = reached().load();
  const uint64_t after = at ? at->last : 0;
  HistoryIndexer* indexer = RunningIndexer();
  auto snap = indexer ? indexer->Current() : nullptr;
  uint32_t from = 0, to = 0;
  if (id.empty() || !at || !snap || !owed(*snap->index, id, *at, from, to)) {
    w.Write(kRetry);
    w.Follow(feed(), after);
    return;
  }
  // The kept events answer the commits they cover; older ones are made from the history.
  const HistoryIndex& x = *snap->index;
  std::vector<std::shared_ptr<const std::string>> parts;
  uint32_t k = to + 1;
  for (auto it = at->events.rbegin(); it != at->events.rend() && k > from; ++it) {
    if (it->hash != x.Hex(k - 1)) break;
    parts.push_back(it->text);
    --k;
  }
  std::reverse(parts.begin(), parts.end());
  auto answer = [at, snap, after, from, k, parts = std::move(parts)](http::ResponseWriter& dw) {
    std::vector<std::shared_ptr<const std::string>> older;
    if (k > from && !historyEvents().Make(*snap->index, from, k - 1, older)) older.clear();
    dw.Write(kRetry);
    for (const auto& text : older) dw.WriteShared(text);
    for (const auto& text : parts) dw.WriteShared(text);
    dw.Follow(feed(), after);
  };
  if (k == from) return answer(w);
  // Compiling older commits' sets takes long: off the event loop.
  w.Defer(answer);
}

void eventsStatus(json::Writer& j) {
  auto at = reached().load();
  j.BeginObject();
  j.Key("commit");
  if (at && !at->commit.empty())
    j.String(at->commit);
  else
    j.Null();
  j.Key("events");
  j.Uint(at ? at->made : 0);
  j.Key("streams");
  j.Uint(feed().Followers());
  j.Key("streams_max");
  j.Uint(kStreams);
  j.EndObject();
}

void eventsMetrics(MetricsText& m) {
  auto at = reached().load();
  m.Gauge("morvane_event_streams", "Event streams open on /api/events",
          static_cast<double>(feed().Followers()));
  m.Counter("morvane_events_total", "Events of newly loaded commits sent to the event streams",
            at ? at->made : 0);
}

}  // namespace

void EventsUpdate(const EventParams& params) {
  auto args =
      EventArgs<std::shared_ptr<const Registry>, std::string>("RegistryUpdate", "Events", params);
  if (!args) return;
  auto [registry, path] = *args;
  if (registry->Commit.empty()) return;
  // The ROA set of the same load, once built; the load is noted once it is published.
  Derive<std::shared_ptr<const ROA>>(
      [commit = registry->Commit]() -> std::shared_ptr<const ROA> {
        auto doc = LoadROA();
        // None when the load built no set: the published one is an earlier load's.
        if (doc && doc->Set && doc->Set->Commit == commit) return doc->Set;
        return nullptr;
      },
      [commit = registry->Commit](const std::shared_ptr<const ROA>& set) {
        AfterPublication([commit, set] { maker().Loaded({commit, set}); });
      });
}

void EventsIndexed() {
  maker().Indexed();
}

void InitEventsAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "Events API", params);
  if (!args) return;
  auto [api] = *args;
  api->HandleFunc("/events", eventsHandler).Methods({"GET"});
  AddMetricsRoute("/api/events");
}

void AddEventsStatus() {
  AddStatusSource(
      {.name = "events", .status = eventsStatus, .metrics = eventsMetrics, .ready = {}});
}

}  // namespace morvane
