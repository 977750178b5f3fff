// /api/roa/changes/{from}/{to} and /api/dns/changes/{from}/{to}: the ROA entries and root-zone
// records that changed between two commits of the first-parent line, with their causes. Both
// commits' data are read from git and compiled on a worker, one comparison at a time (each
// holds two commits' route or domain objects in memory); the answers of the most recent pairs
// are kept, within a bound on their bytes.
#include <list>
#include <mutex>

#include "dns/builder.hpp"
#include "history/derived.hpp"
#include "history/service.hpp"
#include "platform/json.hpp"
#include "platform/parallel.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

constexpr size_t kCachedAnswers = 16;
constexpr size_t kCachedBytes = 32 << 20;

// The answers of the most recent comparisons, by kind and the two commits' hashes.
class AnswerCache {
 public:
  std::shared_ptr<const std::string> Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return it->body;
    }
    return nullptr;
  }
  void Keep(std::string key, std::shared_ptr<const std::string> body) {
    if (body->size() > kCachedBytes) return;
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ += body->size();
    entries_.push_front({std::move(key), std::move(body)});
    while (entries_.size() > kCachedAnswers || bytes_ > kCachedBytes) {
      bytes_ -= entries_.back().body->size();
      entries_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> body;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
  size_t bytes_ = 0;
};

AnswerCache& cache() {
  static AnswerCache c;
  return c;
}

// One comparison at a time: each reads and holds two commits' objects.
std::mutex& computing() {
  static std::mutex mu;
  return mu;
}

void writeCauses(json::Writer& jw, const std::vector<std::string>& causes) {
  jw.Key("causes");
  jw.BeginArray();
  for (const std::string& c : causes) jw.String(c);
  jw.EndArray();
}

// The changes of one side as an array of objects: `fields` writes the content's members.
template <typename Content, typename Fields>
void writeList(json::Writer& jw, std::string_view key,
               const std::vector<DerivedChange<Content>>& list, const Fields& fields) {
  jw.Key(key);
  jw.BeginArray();
  for (const auto& c : list) {
    jw.BeginObject();
    fields(c.content);
    writeCauses(jw, c.causes);
    jw.EndObject();
  }
  jw.EndArray();
}

void writeRoa(json::Writer& jw, std::string_view key,
              const std::vector<DerivedChange<RoaContent>>& list) {
  writeList(jw, key, list, [&](const RoaContent& c) {
    jw.Key("prefix");
    jw.String(c.prefix);
    jw.Key("maxLength");
    jw.Uint(c.maxLength);
    jw.Key("asn");
    jw.String(c.asn);
  });
}

void writeZone(json::Writer& jw, std::string_view key,
               const std::vector<DerivedChange<RecordContent>>& list) {
  writeList(jw, key, list, [&](const RecordContent& c) {
    for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"name", &c.name},
                               {"type", &c.type},
                               {"content", &c.content},
                               {"comment", &c.comment}}) {
      jw.Key(name);
      jw.String(*value);
    }
  });
}

enum class Kind { Roa, Zone };

struct Compared {
  std::shared_ptr<const std::string> body;
  int status = 200;
  std::string error;  // the plain-text answer when status is not 200
};

// Reads both commits' data side by side; false when git failed.
bool readBoth(const HistoryIndex& x, uint32_t from, uint32_t to, Kind kind, CommitData (&data)[2]) {
  static constexpr std::string_view kRoaTypes[] = {"route", "route6"};
  static constexpr std::string_view kZoneTypes[] = {"domain", "inetnum", "inet6num"};
  BlobReader* blobs = RunningBlobs();
  if (!blobs) return false;
  bool ok[2] = {false, false};
  const uint32_t commits[2] = {from, to};
  RunSideBySide(2, [&](size_t i) {
    ok[i] = kind == Kind::Roa
                ? ReadCommitData(x, commits[i], *blobs, kRoaTypes, {}, true, data[i])
                : ReadCommitData(x, commits[i], *blobs, kZoneTypes, RootZoneReads, false, data[i]);
  });
  return ok[0] && ok[1];
}

Compared compare(const HistoryIndex& x, uint32_t from, uint32_t to, Kind kind) {
  CommitData data[2];
  if (!readBoth(x, from, to, kind, data))
    return {nullptr, 500, "Failed to read the commits' data from the history"};
  auto out = std::make_shared<std::string>();
  json::Writer jw(*out);
  jw.BeginObject();
  jw.Key("from");
  jw.String(x.Hex(from));
  jw.Key("to");
  jw.String(x.Hex(to));
  if (kind == Kind::Roa) {
    RoaSide sides[2];
    for (int i = 0; i < 2; ++i) {
      if (!CompileRoaSide(data[i], sides[i]))
        return {nullptr, 404,
                "No ROA set in commit " + x.Hex(i == 0 ? from : to) +
                    ": its filter lists are missing or unreadable"};
    }
    auto changes = DiffRoa(x, from, to, std::move(sides[0]), std::move(sides[1]));
    writeRoa(jw, "announced", changes.added);
    writeRoa(jw, "withdrawn", changes.removed);
  } else {
    auto changes = DiffZone(x, from, to, CompileZoneSide(data[0]), CompileZoneSide(data[1]));
    writeZone(jw, "added", changes.added);
    writeZone(jw, "removed", changes.removed);
  }
  jw.EndObject();
  return {std::move(out), 200, {}};
}

void derivedAnswer(http::ResponseWriter& w, http::Request& r, Kind kind) {
  auto snap = SnapshotOr503(w);
  if (!snap) return;
  const HistoryIndex& x = *snap->index;
  uint32_t from = 0, to = 0;
  if (!ResolveRange(w, r, x, from, to)) return;
  std::string hex;
  if (AnswerNotModified(w, r, TagOf(x, to, hex))) return;
  const std::string key = (kind == Kind::Roa ? "roa " : "dns ") + x.Hex(from) + " " + hex;
  std::shared_ptr<const std::string> body = cache().Find(key);
  if (!body) {
    std::lock_guard<std::mutex> lock(computing());
    // Made meanwhile by the comparison that held the lock, perhaps.
    body = cache().Find(key);
    if (!body) {
      Compared c = compare(x, from, to, kind);
      if (!c.body) return http::Error(w, c.error, c.status);
      body = c.body;
      cache().Keep(key, body);
    }
  }
  JSONHeaders(w);
  WriteMade(w, r, std::move(body));
}

}  // namespace

void roaChangesHandler(http::ResponseWriter& w, http::Request& r) {
  // Reading and compiling two commits' data takes long: off the event loop.
  w.Defer([&r](http::ResponseWriter& dw) { derivedAnswer(dw, r, Kind::Roa); });
}

void dnsChangesHandler(http::ResponseWriter& w, http::Request& r) {
  w.Defer([&r](http::ResponseWriter& dw) { derivedAnswer(dw, r, Kind::Zone); });
}

}  // namespace morvane
