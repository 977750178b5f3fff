/*
 * Collects timings, sizes and counts while a registry load runs, and turns them into a record for
 * requests and one log entry. A load goes through BeginLoad, the timed listeners, MakeLoadRecord,
 * PublishLoadRecord and EndLoad, which share plain variables that belong to the loading task. The
 * loader's threads touch only the atomic counters and stage, and a build's size waits in a
 * thread-local slot until it is taken. Refreshes keep two records of their own: the progress of
 * the running one and the outcome of the last.
 */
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

// Requests may still hold a record they loaded, so each update publishes a new object instead of
// changing the current one.
Published<LoadRecord> lastLoad;
Published<RefreshRecord> lastRefresh;
Published<RefreshProgress> refreshProgress;
// The loading task's collection for the load in progress.
std::vector<std::pair<std::string, double>> pendingDerived;
std::vector<DerivedSize> pendingSizes;
// The size that the build on this thread noted, taken by its TimedListener or pending load.
thread_local std::optional<std::pair<std::string, uint64_t>> noted;
// The timed listener running now, and whether it handed its build to a pending load.
const std::string* timedName = nullptr;
bool handedOver = false;
// The load begun, and its record once made.
std::optional<std::chrono::steady_clock::time_point> loadStart;
std::shared_ptr<const LoadRecord> madeRecord;
// How long the load's publications took, from the first to the last; -1 before they ran.
int64_t publishedUs = -1;
std::unique_ptr<LoadProgress> progress;
constexpr std::chrono::seconds kProgressInterval{5};

// Written by the loader's threads, read by the progress reporter.
std::atomic<uint64_t> filesListed{0}, filesRead{0};
std::atomic<const char*> stage{"files"};

// A time in milliseconds, as duration text ("1.234s").
std::string durationText(double seconds) {
  // Adding 0.5 before the cut rounds to the nearest millisecond: 1.2346 s becomes 1235.1 and then
  // 1235 ms.
  return FormatDuration(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1e3 + 0.5)));
}

// The one entry that sums a load up: its fields are made here and borrowed by the entry.
void logLoaded(const LoadRecord& r, const std::vector<DerivedSize>& sizes, int64_t publishedUs) {
  std::deque<std::string> texts;  // stays where it is as it grows
  std::vector<log::Field> fields = {{"commit", r.commit},
                                    {"objects", r.objects},
                                    {"took", texts.emplace_back(durationText(r.totalSeconds))},
                                    {"registry", texts.emplace_back(durationText(r.loadSeconds))},
                                    {"resident_bytes", ResidentBytes()}};
  // Zero is a real value, since NotePublished cuts a time below one microsecond to 0; only a
  // negative one leaves the field out.
  if (publishedUs >= 0) fields.emplace_back("published_us", publishedUs);
  for (const auto& [name, seconds] : r.derived)
    fields.emplace_back(texts.emplace_back(name), texts.emplace_back(durationText(seconds)));
  // A set named "search" noted with 40 "records" becomes the field search_records=40.
  for (const DerivedSize& s : sizes)
    fields.emplace_back(texts.emplace_back(s.name + "_" + s.unit), s.count);
  log::WriteFields(log::Level::Info, "Registry loaded", fields);
}

}  // namespace

// EndLoad leaves pendingDerived and publishedUs as they are, so without the clearing here a load
// that ended before making its record would pass its timings on to this one.
void BeginLoad() {
  loadStart = std::chrono::steady_clock::now();
  madeRecord.reset();
  publishedUs = -1;
  pendingDerived.clear();
  pendingSizes.clear();
  filesListed.store(0, std::memory_order_relaxed);
  filesRead.store(0, std::memory_order_relaxed);
  stage.store("files", std::memory_order_relaxed);
  try {
    progress = std::make_unique<LoadProgress>(kProgressInterval);
  } catch (const std::system_error& e) {
    // std::thread throws when the system can start no further thread; the load then goes on
    // without progress entries.
    log::Error("Unable to report the progress of the load", {{"error", e.what()}});
  }
}

// Several threads may add at once, and fetch_add loses none of their counts. The numbers are only
// shown and order no other data, so relaxed access is enough.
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
    // The wait gives false when the interval passes with done_ still unset, which logs one entry,
    // and true once the destructor has set it, which ends the thread.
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

// Setting done_ under the mutex keeps the change from falling between the thread's check and its
// sleep, where the wake-up would be lost. The join lets the thread finish before the mutex and
// condition variable it uses are destroyed.
LoadProgress::~LoadProgress() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// Moves the collected timings into the record, so it is to be called once per load, after the last
// RecordDerivedSet; a second call would give a record without derived sets.
std::shared_ptr<const LoadRecord> MakeLoadRecord(std::string commit, int64_t commitTime,
                                                 uint64_t objects, double derivedSeconds) {
  if (!loadStart) return nullptr;
  auto r = std::make_shared<LoadRecord>();
  r->commit = std::move(commit);
  r->commitTime = commitTime;
  r->loadedAt = WallTime::Now();
  r->totalSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - *loadStart).count();
  // In whole nanoseconds, so that the difference reads as a plain decimal.
  auto ns = [](double seconds) { return static_cast<int64_t>(seconds * 1e9 + 0.5); };
  // With a total of 0.3 s and 0.1 s for the derived sets this gives 200000000 ns, so 0.2, where
  // subtracting the doubles gives 0.19999999999999998. A negative rest counts as 0.
  int64_t rest = ns(r->totalSeconds) - ns(derivedSeconds);
  r->loadSeconds = static_cast<double>(rest > 0 ? rest : 0) / 1e9;
  r->derived = std::move(pendingDerived);
  r->objects = objects;
  pendingDerived.clear();
  // Kept for EndLoad, which logs it only after the publications, when their duration is known.
  madeRecord = r;
  return r;
}

void PublishLoadRecord(std::shared_ptr<const LoadRecord> record) {
  lastLoad.publish(std::move(record));
}

// The reporter is stopped and joined first, so that no progress entry follows the closing one. A
// load that made no record ends without that entry.
void EndLoad() {
  progress.reset();
  if (madeRecord) logLoaded(*madeRecord, pendingSizes, publishedUs);
  pendingSizes.clear();
  madeRecord.reset();
  loadStart.reset();
}

void NoteDerivedSize(std::string_view unit, uint64_t count) {
  noted.emplace(std::string(unit), count);
}

const std::string* TimedListenerName() {
  return timedName;
}

void NotePublished(std::chrono::nanoseconds took) {
  publishedUs = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
}

void NoteHandedOver() {
  handedOver = true;
}

std::optional<std::pair<std::string, uint64_t>> TakeNotedSize() {
  // Moving from an optional leaves it holding a value, so it is reset as well; otherwise the next
  // build on this thread that notes no size would be given this one.
  auto n = std::move(noted);
  noted.reset();
  return n;
}

void RecordDerivedSet(const std::string& name, double seconds,
                      const std::optional<std::pair<std::string, uint64_t>>& size) {
  // The time goes into the published record, the size only into the log entry.
  pendingDerived.emplace_back(name, seconds);
  if (size) pendingSizes.push_back({name, size->first, size->second});
}

NotifyFunc TimedListener(std::string name, NotifyFunc listener) {
  return [name = std::move(name), listener = std::move(listener)](const EventParams& params) {
    auto start = std::chrono::steady_clock::now();
    // Only the pointer is stored and the reporter reads it later, so it has to point at the
    // closure's own name, which lives as long as the listener, and not at a temporary.
    NoteLoadStage(name.c_str());
    // Drops a size left over on this thread, which would otherwise be recorded under this name.
    noted.reset();
    // There is one slot for the running listener, so timed listeners must run one after another
    // and not inside each other.
    timedName = &name;
    handedOver = false;
    listener(params);
    timedName = nullptr;
    // A build handed to a pending load is timed where it runs.
    if (handedOver) return;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    RecordDerivedSet(name, took.count(), TakeNotedSize());
  };
}

void BeginRefresh() {
  auto p = std::make_shared<RefreshProgress>();
  p->since = WallTime::Now();
  // Until the first NoteRefreshCommand the command is empty and both times are the same instant.
  p->commandSince = p->since;
  refreshProgress.publish(std::move(p));
}

void NoteRefreshCommand(std::string command) {
  auto before = refreshProgress.load();
  if (!before) return;
  // Starting from a copy keeps `since`, the start of the whole refresh, while the command and its
  // time change.
  auto p = std::make_shared<RefreshProgress>(*before);
  p->command = std::move(command);
  p->commandSince = WallTime::Now();
  refreshProgress.publish(std::move(p));
}

// The new record starts as a copy of the last, so counts and the last success carry over: a
// success followed by a failure gives attempts 2, failures 1 and outcome "failed", with succeeded
// still true. Loading, changing and publishing are separate steps, so two callers at once could
// lose an attempt.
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
