#include "server/load_status.hpp"

#include <chrono>

#include "platform/published.hpp"

namespace morvane {

namespace {

Published<LoadRecord> lastLoad;
Published<RefreshRecord> lastRefresh;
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
}

std::shared_ptr<const LoadRecord> LastLoad() {
  return lastLoad.load();
}
std::shared_ptr<const RefreshRecord> LastRefresh() {
  return lastRefresh.load();
}

}  // namespace morvane
