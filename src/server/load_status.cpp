#include "server/load_status.hpp"

#include <chrono>

#include "platform/published.hpp"

namespace morvane {

namespace {

Published<LoadRecord> lastLoad;
Published<RefreshRecord> lastRefresh;
Published<RefreshProgress> refreshProgress;
// The loading task's collection for the load in progress.
std::vector<std::pair<std::string, double>> pendingDerived;

}  // namespace

void BeginLoad() {
  pendingDerived.clear();
}

void EndLoad(std::string commit, int64_t commitTime, double totalSeconds) {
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
  pendingDerived.clear();
  lastLoad.publish(std::move(r));
}

NotifyFunc TimedListener(std::string name, NotifyFunc listener) {
  return [name = std::move(name), listener = std::move(listener)](const EventParams& params) {
    auto start = std::chrono::steady_clock::now();
    listener(params);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    pendingDerived.emplace_back(name, took.count());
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
