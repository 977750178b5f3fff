#include "server/load_status.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <system_error>

#include "platform/duration.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/published.hpp"

namespace morvane {

namespace {

Published<LoadRecord> lastLoad;
Published<RefreshRecord> lastRefresh;
Published<RefreshProgress> refreshProgress;
// The loading task's collection for the load in progress.
std::vector<std::pair<std::string, double>> pendingDerived;
std::vector<DerivedSize> pendingSizes;
// The size that the listener running now noted, taken by its TimedListener.
std::optional<std::pair<std::string, uint64_t>> noted;
std::unique_ptr<LoadProgress> progress;
constexpr std::chrono::seconds kProgressInterval{5};

// Written by the loader's threads, read by the progress reporter.
std::atomic<uint64_t> filesListed{0}, filesRead{0};
std::atomic<const char*> stage{"files"};

// A time in milliseconds, as duration text ("1.234s").
std::string durationText(double seconds) {
  return FormatDuration(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1e3 + 0.5)));
}

// The one entry that sums a load up: its fields are made here and borrowed by the entry.
void logLoaded(const LoadRecord& r, const std::vector<DerivedSize>& sizes) {
  std::deque<std::string> texts;  // stays where it is as it grows
  std::vector<log::Field> fields = {{"commit", r.commit},
                                    {"objects", r.objects},
                                    {"took", texts.emplace_back(durationText(r.totalSeconds))},
                                    {"registry", texts.emplace_back(durationText(r.loadSeconds))},
                                    {"resident_bytes", ResidentBytes()}};
  for (const auto& [name, seconds] : r.derived)
    fields.emplace_back(texts.emplace_back(name), texts.emplace_back(durationText(seconds)));
  for (const DerivedSize& s : sizes)
    fields.emplace_back(texts.emplace_back(s.name + "_" + s.unit), s.count);
  log::WriteFields(log::Level::Info, "Registry loaded", fields);
}

}  // namespace

void BeginLoad() {
  pendingDerived.clear();
  pendingSizes.clear();
  filesListed.store(0, std::memory_order_relaxed);
  filesRead.store(0, std::memory_order_relaxed);
  stage.store("files", std::memory_order_relaxed);
  try {
    progress = std::make_unique<LoadProgress>(kProgressInterval);
  } catch (const std::system_error& e) {
    log::Error("Unable to report the progress of the load", {{"error", e.what()}});
  }
}

void NoteFilesListed(uint64_t count) {
  filesListed.fetch_add(count, std::memory_order_relaxed);
}
void NoteFilesRead(uint64_t count) {
  filesRead.fetch_add(count, std::memory_order_relaxed);
}
void NoteLoadStage(const char* name) {
  stage.store(name, std::memory_order_relaxed);
}

LoadProgress::LoadProgress(std::chrono::milliseconds interval) {
  const auto start = std::chrono::steady_clock::now();
  thread_ = std::thread([this, interval, start] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return done_; })) {
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      log::Info("Registry load in progress",
                {{"files_read", filesRead.load(std::memory_order_relaxed)},
                 {"files", filesListed.load(std::memory_order_relaxed)},
                 {"stage", stage.load(std::memory_order_relaxed)},
                 {"elapsed", durationText(elapsed.count())}});
    }
  });
}

LoadProgress::~LoadProgress() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void EndLoad(std::string commit, int64_t commitTime, double totalSeconds, uint64_t objects) {
  progress.reset();
  auto r = std::make_shared<LoadRecord>();
  r->commit = std::move(commit);
  r->commitTime = commitTime;
  r->loadedAt = WallTime::Now();
  r->totalSeconds = totalSeconds;
  // In whole nanoseconds, so that the difference reads as a plain decimal.
  auto ns = [](double seconds) { return static_cast<int64_t>(seconds * 1e9 + 0.5); };
  int64_t rest = ns(totalSeconds);
  for (const auto& d : pendingDerived) rest -= ns(d.second);
  r->loadSeconds = static_cast<double>(rest > 0 ? rest : 0) / 1e9;
  r->derived = std::move(pendingDerived);
  r->objects = objects;
  pendingDerived.clear();
  logLoaded(*r, pendingSizes);
  pendingSizes.clear();
  lastLoad.publish(std::move(r));
}

void NoteDerivedSize(std::string_view unit, uint64_t count) {
  noted.emplace(std::string(unit), count);
}

NotifyFunc TimedListener(std::string name, NotifyFunc listener) {
  return [name = std::move(name), listener = std::move(listener)](const EventParams& params) {
    auto start = std::chrono::steady_clock::now();
    NoteLoadStage(name.c_str());
    noted.reset();
    listener(params);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    pendingDerived.emplace_back(name, took.count());
    if (noted) pendingSizes.push_back({name, noted->first, noted->second});
    noted.reset();
  };
}

void BeginRefresh() {
  auto p = std::make_shared<RefreshProgress>();
  p->since = WallTime::Now();
  p->commandSince = p->since;
  refreshProgress.publish(std::move(p));
}

void NoteRefreshCommand(std::string command) {
  auto before = refreshProgress.load();
  if (!before) return;
  auto p = std::make_shared<RefreshProgress>(*before);
  p->command = std::move(command);
  p->commandSince = WallTime::Now();
  refreshProgress.publish(std::move(p));
}

void RecordRefresh(const std::string& error, bool reloaded) {
  auto before = lastRefresh.load();
  auto r = before ? std::make_shared<RefreshRecord>(*before) : std::make_shared<RefreshRecord>();
  r->attempts++;
  r->lastAttempt = WallTime::Now();
  r->error = error;
  if (!error.empty()) {
    r->failures++;
    r->outcome = "failed";
  } else {
    r->outcome = reloaded ? "reloaded" : "unchanged";
    r->succeeded = true;
    r->lastSuccess = r->lastAttempt;
  }
  lastRefresh.publish(std::move(r));
  // After the outcome, so that a reader never sees neither.
  refreshProgress.publish(nullptr);
}

std::shared_ptr<const LoadRecord> LastLoad() {
  return lastLoad.load();
}
std::shared_ptr<const RefreshRecord> LastRefresh() {
  return lastRefresh.load();
}
std::shared_ptr<const RefreshProgress> RefreshInProgress() {
  return refreshProgress.load();
}

}  // namespace morvane
