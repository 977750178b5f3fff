// What the most recent registry load and refresh did, for /api/status and /api/metrics: the
// loading task records, requests read a published copy. The log tells the same story: a load
// in progress says every few seconds how far it is, and each load ends with one entry of its
// commit, its sizes, its times and the resident size.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/timetext.hpp"
#include "server/event_bus.hpp"

namespace morvane {

struct LoadRecord {
  std::string commit;
  int64_t commitTime = -1;  // committer time of the commit, Unix seconds; -1 when unknown
  WallTime loadedAt;        // when the registry was published
  double totalSeconds = 0;  // the whole load: files, objects, links, derived sets
  double loadSeconds = 0;   // the whole load less the derived sets' building
  std::vector<std::pair<std::string, double>> derived;  // each derived set's build, in order
  uint64_t objects = 0;                                 // objects of the loaded registry
};

// How large a derived set came out: `count` of `unit` ("entries", "records", ...).
struct DerivedSize {
  std::string name, unit;
  uint64_t count = 0;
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
  std::string command;  // "git fetch", "git reset", "git log" or "load"
  WallTime commandSince;
};

// Loading task only: a load begins; the timings of its derived sets are collected until the
// load makes its record (MakeLoadRecord), which it publishes with its data sets; EndLoad then
// logs info "Registry loaded" with `commit`, `objects`, `took` (the whole load), `registry`
// (the load less its derived sets), for each derived set its time under its name and its size
// under the name and the unit, `resident_bytes`, and `published_us`: how long the publications
// took from the first to the last, in microseconds. From BeginLoad to EndLoad a LoadProgress
// reports every five seconds.
void BeginLoad();
// The record of the load begun, up to now: `derivedSeconds` is how long the derived sets took
// from the first build's start to the last one's end (they are built side by side); none when
// no load was begun.
std::shared_ptr<const LoadRecord> MakeLoadRecord(std::string commit, int64_t commitTime,
                                                 uint64_t objects, double derivedSeconds);
// Makes `record` the latest (within the load's publications).
void PublishLoadRecord(std::shared_ptr<const LoadRecord> record);
void EndLoad();
// Wraps a "RegistryUpdate" listener so that its time counts as the derived set `name`: the
// time of the build it hands to a pending load (server/pending_load.hpp), or its own.
NotifyFunc TimedListener(std::string name, NotifyFunc listener);
// Called by a derived set's build (or its listener) within TimedListener, on the thread that
// builds it: the size of the set it built.
void NoteDerivedSize(std::string_view unit, uint64_t count);

// For server/pending_load: the name of the derived set whose listener runs now, if any; that
// it handed its build over; how long the publications took; the size the build on this thread noted
// (taken); and a handed over build's time and size, recorded in the listeners' order.
const std::string* TimedListenerName();
void NoteHandedOver();
void NotePublished(std::chrono::nanoseconds took);
std::optional<std::pair<std::string, uint64_t>> TakeNotedSize();
void RecordDerivedSet(const std::string& name, double seconds,
                      const std::optional<std::pair<std::string, uint64_t>>& size);

// The load in progress, as the loader counts it: object files found in the type directories
// (announced per directory, as each is listed) and read so far; and its stage, "files",
// "links" or the name of the derived set being built (a text that lives as long as the
// process).
void NoteFilesListed(uint64_t count);
void NoteFilesRead(uint64_t count);
void NoteLoadStage(const char* stage);

// While it lives, logs info "Registry load in progress" every `interval` with `files_read`,
// `files` (found so far), `stage` and `elapsed`; a load shorter than the interval logs none.
class LoadProgress {
 public:
  explicit LoadProgress(std::chrono::milliseconds interval);
  ~LoadProgress();
  LoadProgress(const LoadProgress&) = delete;
  LoadProgress& operator=(const LoadProgress&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};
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
