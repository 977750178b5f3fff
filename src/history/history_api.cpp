#include "history/history_api.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "history/events.hpp"
#include "history/service.hpp"
#include "platform/cli.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "server/pending_load.hpp"
#include "server/request_metrics.hpp"
#include "server/status.hpp"

namespace morvane {

namespace {

// Set once at start-up and kept to the end of the process; requests read them without a lock.
std::atomic<HistoryIndexer*> indexer{nullptr};
std::atomic<BlobReader*> blobs{nullptr};

// What the loads have announced before the server started the history.
std::mutex startMu;
std::string loadedCommit, loadedRegDir;

std::string_view stateName(HistoryIndexer::State s) {
  switch (s) {
    case HistoryIndexer::State::Off:
      return "off";
    case HistoryIndexer::State::Waiting:
      return "waiting";
    case HistoryIndexer::State::Indexing:
      return "indexing";
    case HistoryIndexer::State::Ready:
      return "ready";
    case HistoryIndexer::State::Failed:
      return "failed";
  }
  return "off";
}

void historyStatus(json::Writer& j) {
  HistoryIndexer* x = indexer.load();
  auto snap = x ? x->Current() : nullptr;
  j.BeginObject();
  j.Key("commit");
  if (snap && !snap->tip.empty())
    j.String(snap->tip);
  else
    j.Null();
  j.Key("commits_indexed");
  j.Uint(x ? x->Indexed() : 0);
  j.Key("commits_total");
  j.Uint(x ? x->Total() : 0);
  std::string error = x ? x->LastError() : "";
  if (!error.empty()) {
    j.Key("error");
    j.String(error);
  }
  j.Key("index_seconds");
  j.Raw(FormatMetricValue(x ? x->LastSeconds() : 0));
  j.Key("memory_bytes");
  j.Uint(snap ? snap->index->MemoryBytes() : 0);
  j.Key("paths");
  j.Uint(snap ? snap->index->Paths() : 0);
  j.Key("state");
  j.String(stateName(x ? x->GetState() : HistoryIndexer::State::Off));
  j.EndObject();
}

void historyMetrics(MetricsText& m) {
  HistoryIndexer* x = indexer.load();
  auto snap = x ? x->Current() : nullptr;
  m.Gauge("morvane_history_commits_indexed",
          "Commits of the first-parent line in the history index",
          static_cast<double>(x ? x->Indexed() : 0));
  m.Gauge("morvane_history_index_bytes", "Memory held by the history index",
          static_cast<double>(snap ? snap->index->MemoryBytes() : 0));
}

}  // namespace

HistoryIndexer* RunningIndexer() {
  return indexer.load();
}

BlobReader* RunningBlobs() {
  return blobs.load();
}

void HistoryUpdate(const EventParams& params) {
  auto args =
      EventArgs<std::shared_ptr<const Registry>, std::string>("RegistryUpdate", "History", params);
  if (!args) return;
  auto [registry, path] = *args;
  // The index follows the commit once it is the one served.
  PublishWithLoad([commit = registry->Commit, path = path] {
    std::lock_guard<std::mutex> lock(startMu);
    loadedCommit = commit;
    // The loader is handed the registry directory followed by "/data".
    constexpr std::string_view kData = "/data";
    loadedRegDir = path.ends_with(kData) ? path.substr(0, path.size() - kData.size()) : path;
    if (HistoryIndexer* x = indexer.load(); x && !loadedCommit.empty()) x->Want(loadedCommit);
  });
}

void StartHistory(const EventParams& params) {
  auto args = EventArgs<const cli::Parser*>("ServerStart", "History", params);
  if (!args) return;
  auto [opts] = *args;
  std::lock_guard<std::mutex> lock(startMu);
  if (indexer.load()) return;
  const std::string git = opts->Text("GitPath");
  // Both live as long as the process.
  auto* x = new HistoryIndexer(git, loadedRegDir);
  // About one git per worker that may ask at the same time, within reason.
  blobs.store(new BlobReader(git, loadedRegDir,
                             std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8)));
  indexer.store(x);
  x->OnUpdated(EventsIndexed);
  // A working copy whose commit git could not read has no history to index until it has one.
  if (!loadedCommit.empty()) x->Want(loadedCommit);
  x->Start();
}

void AddHistoryStatus() {
  // The history is an addition: /api/status stays ready while it is being indexed.
  AddStatusSource(
      {.name = "history", .status = historyStatus, .metrics = historyMetrics, .ready = {}});
}

void InitHistoryAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "History API", params);
  if (!args) return;
  auto [api] = *args;
  http::Router& h = api->PathPrefix("/history").Methods({"GET"}).Subrouter();
  h.HandleFunc("/{type}/{name}", versionsHandler);
  h.HandleFunc("/{type}/{name}/{commit}", versionHandler);
  http::Router& c = api->PathPrefix("/changes").Methods({"GET"}).Subrouter();
  c.HandleFunc("/{from}", changesHandler);
  c.HandleFunc("/{from}/{to}", changesHandler);
  for (std::string_view derived : {"/roa/changes", "/dns/changes"}) {
    http::Router& d = api->PathPrefix(std::string(derived)).Methods({"GET"}).Subrouter();
    auto handler = derived == "/roa/changes" ? roaChangesHandler : dnsChangesHandler;
    d.HandleFunc("/{from}", handler);
    d.HandleFunc("/{from}/{to}", handler);
  }
  api->HandleFunc("/commits", commitsHandler).Methods({"GET"});
  AddMetricsRoute("/api/history");
  AddMetricsRoute("/api/changes");
  AddMetricsRoute("/api/roa/changes");
  AddMetricsRoute("/api/dns/changes");
  AddMetricsRoute("/api/commits");
  log::Info("History API installed");
}

}  // namespace morvane
