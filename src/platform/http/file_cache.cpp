#include "platform/http/file_cache.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/gzip.hpp"
#include "platform/memory.hpp"

namespace morvane::http {

namespace {

// Files up to this size stay held after their last answer, a few per thread; a part of one is
// taken from the whole file, which later answers then share.
constexpr long long kSmallFile = 128 << 10;
constexpr size_t kRecentSlots = 8;
// The file-system clock ticks coarsely: a file written again within one tick keeps its fstat
// while its bytes change. A copy is shared only once the file has been left alone this long.
constexpr long kSettledSeconds = 2;
// A burst is this many answers holding file bytes at once; when all but a sixteenth of them
// are gone, freed memory is handed back, at most once per interval.
constexpr size_t kBurst = 256;
constexpr auto kTrimInterval = std::chrono::seconds(1);

// What tells one version of a file from another.
struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  Version() = default;
  explicit Version(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool SameFile(const Version& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const Version& o) const {
    return SameFile(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct VersionHash {
  size_t operator()(const Version& v) const {
    size_t h = std::hash<ino_t>{}(v.ino);
    const long long parts[] = {static_cast<long long>(v.dev), static_cast<long long>(v.size),
                               static_cast<long long>(v.mtime.tv_sec), v.mtime.tv_nsec,
                               v.ctime.tv_nsec};
    for (long long x : parts) h = h * 1000003u ^ std::hash<long long>{}(x);
    return h;
  }
};

// The bytes of one version of a file, or of a part of it; never modified once read, except
// that its gzip stream is added once, when an answer first asks for it.
struct Body {
  std::string bytes;

  std::string_view Gzip() const {
    std::call_once(gzipOnce, [this] { gzip = gzip::Compress(bytes, gzip::kPreparedLevel); });
    return gzip;
  }

 private:
  mutable std::once_flag gzipOnce;
  mutable std::string gzip;
};

std::atomic<size_t> inFlight{0};
std::atomic<size_t> peakInFlight{0};
std::atomic<long long> lastTrim{0};  // steady clock, nanoseconds

// One answer's hold on a body; counts the answers in flight for the hand-back of memory.
class Hold {
 public:
  explicit Hold(std::shared_ptr<const Body> body) : body_(std::move(body)) {
    size_t now = inFlight.fetch_add(1, std::memory_order_relaxed) + 1;
    size_t peak = peakInFlight.load(std::memory_order_relaxed);
    while (now > peak &&
           !peakInFlight.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  ~Hold() {
    body_.reset();
    size_t now = inFlight.fetch_sub(1, std::memory_order_relaxed) - 1;
    size_t peak = peakInFlight.load(std::memory_order_relaxed);
    if (peak < kBurst || now > peak / 16) return;
    long long t = std::chrono::steady_clock::now().time_since_epoch().count();
    long long last = lastTrim.load(std::memory_order_relaxed);
    if (t - last < std::chrono::nanoseconds(kTrimInterval).count()) return;
    // One thread wins the burst's end; the others see the peak lowered.
    if (!peakInFlight.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return;
    lastTrim.store(t, std::memory_order_relaxed);
    ReleaseFreedMemory();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::shared_ptr<const Body> body_;
};

// Each loop thread has its own, so a request takes no lock. `shared` finds a copy that another
// answer still holds; `recent` keeps a few small files alive between requests.
struct ThreadCache {
  std::unordered_map<Version, std::weak_ptr<const Body>, VersionHash> shared;
  size_t pruneAt = 64;
  std::array<std::pair<Version, std::shared_ptr<const Body>>, kRecentSlots> recent;
  size_t next = 0;

  std::shared_ptr<const Body> Find(const Version& v) {
    auto it = shared.find(v);
    if (it == shared.end()) return nullptr;
    auto body = it->second.lock();
    if (!body) shared.erase(it);
    return body;
  }

  void Add(const Version& v, const std::shared_ptr<const Body>& body) {
    shared.insert_or_assign(v, body);
    if (shared.size() >= pruneAt) {
      std::erase_if(shared, [](const auto& e) { return e.second.expired(); });
      pruneAt = std::max<size_t>(64, 2 * shared.size());
    }
    if (v.size > kSmallFile) return;
    // A new version of a file takes the place of the old one.
    size_t slot = next;
    for (size_t i = 0; i < recent.size(); ++i)
      if (recent[i].second && recent[i].first.SameFile(v)) slot = i;
    if (slot == next) next = (next + 1) % recent.size();
    recent[slot] = {v, body};
  }
};

}  // namespace

bool Settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + kSettledSeconds <= now.tv_sec;
}

namespace {

// Reads up to `length` bytes from `offset`; the answer holds what the file had then.
bool readAt(int fd, long long offset, long long length, std::string& out, int& err) {
  out.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<long long>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

thread_local ThreadCache cache;

// The copy of the whole file: the one this thread holds for its version, or read now (and
// held when the file has settled).
std::shared_ptr<const Body> wholeFile(int fd, const struct stat& st, int& err) {
  const Version version(st);
  if (auto body = cache.Find(version)) return body;
  auto fresh = std::make_shared<Body>();
  if (!readAt(fd, 0, st.st_size, fresh->bytes, err)) return nullptr;
  std::shared_ptr<const Body> body = std::move(fresh);
  if (Settled(st)) cache.Add(version, body);
  return body;
}

}  // namespace

bool ReadFileBytes(int fd, const struct stat& st, long long offset, long long length,
                   FileBytes& out, int& err) {
  std::shared_ptr<const Body> body = cache.Find(Version(st));
  bool whole = offset == 0 && length >= st.st_size;
  if (!body && (whole || st.st_size <= kSmallFile)) {
    body = wholeFile(fd, st, err);
    if (!body) return false;
  }
  if (!body) {
    // A part of a large file, read for this answer alone.
    auto part = std::make_shared<Body>();
    if (!readAt(fd, offset, length, part->bytes, err)) return false;
    out.data = part->bytes;
    out.owner = std::make_shared<Hold>(std::move(part));
    return true;
  }
  std::string_view all = body->bytes;
  size_t from = std::min(all.size(), static_cast<size_t>(offset));
  out.data = all.substr(from, static_cast<size_t>(length));
  out.owner = std::make_shared<Hold>(std::move(body));
  return true;
}

bool ReadFileGzip(int fd, const struct stat& st, FileBytes& out, int& err) {
  std::shared_ptr<const Body> body = wholeFile(fd, st, err);
  if (!body) return false;
  out.data = body->Gzip();
  out.owner = std::make_shared<Hold>(std::move(body));
  return true;
}

}  // namespace morvane::http
