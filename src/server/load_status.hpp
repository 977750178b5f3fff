// What the most recent registry load and refresh did, for /api/status and /api/metrics: the
// loading task records, requests read a published copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/timetext.hpp"
#include "server/event_bus.hpp"

namespace morvane {

struct LoadRecord {
  std::string commit;
  int64_t commitTime = -1;  // committer time of the commit, Unix seconds; -1 when unknown
  WallTime loadedAt;        // when the registry was published
  double totalSeconds = 0;  // the whole load: files, objects, links, derived sets, publication
  double loadSeconds = 0;   // the whole load less the derived sets
  std::vector<std::pair<std::string, double>> derived;  // each derived set's build, in order
};

struct RefreshRecord {
  uint64_t attempts = 0;
  uint64_t failures = 0;
  WallTime lastAttempt;    // valid when attempts > 0
  std::string outcome;     // "unchanged", "reloaded" or "failed"
  std::string error;       // the first git failure of the last attempt
  bool succeeded = false;  // whether any attempt has succeeded
  WallTime lastSuccess;    // valid when succeeded
};

// A refresh that has not ended yet: since when it runs and what it is doing.
struct RefreshProgress {
  WallTime since;
  std::string command;  // "git fetch", "git reset", "git log", "git show" or "load"
  WallTime commandSince;
};

// Loading task only: a load begins; the timings of its derived sets are collected until
// EndLoad, which publishes the record.
void BeginLoad();
void EndLoad(std::string commit, int64_t commitTime, double totalSeconds);
// Wraps a "RegistryUpdate" listener so that its time counts as the derived set `name`.
NotifyFunc TimedListener(std::string name, NotifyFunc listener);
// Loading task only: a refresh begins, goes on to its next command (ignored outside a
// refresh), and ends with its outcome; an empty `error` is a success.
void BeginRefresh();
void NoteRefreshCommand(std::string command);
void RecordRefresh(const std::string& error, bool reloaded);

// The latest records; none before the first load or refresh.
std::shared_ptr<const LoadRecord> LastLoad();
std::shared_ptr<const RefreshRecord> LastRefresh();
// The refresh running now, if any.
std::shared_ptr<const RefreshProgress> RefreshInProgress();

}  // namespace morvane
