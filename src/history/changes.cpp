// /api/changes/{from}/{to}: the objects added, deleted and modified between two commits of the
// first-parent line. The files to compare come from the index; their two versions are read from
// git as the answer goes out, a part at a time, so a range over the whole registry is never
// held in memory.
#include <algorithm>

#include "history/object_diff.hpp"
#include "history/service.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "registry/object_file.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

constexpr size_t kPartSize = 64 << 10;
// Paths whose versions are asked of git at once.
constexpr size_t kBatchPaths = 32;

struct ChangesState {
  std::shared_ptr<const HistorySnapshot> snapshot;
  uint32_t from = 0, to = 0;
  std::vector<uint32_t> paths;  // in the order of their texts
  std::vector<std::string> mnts;
  size_t next = 0;
  bool begun = false, failed = false;
  std::string buf;
  json::Writer jw{buf};

  const HistoryIndex& index() const { return *snapshot->index; }
  // Writes the changes of the next few paths that have one to show, their versions read from
  // git together; false when git failed.
  bool writeBatch();
  void writeChange(uint32_t path, bool before, bool after, const std::vector<RegAttribute>& old,
                   const std::vector<RegAttribute>& now);
  // The next part of the answer into `out`; whether more follow.
  bool part(std::string& out);
};

void writeAttributes(json::Writer& jw, std::string_view key, const std::vector<RegAttribute>& a) {
  jw.Key(key);
  jw.BeginArray();
  for (const RegAttribute& x : a) jw.Pair(x.Key(), x.RawValue());
  jw.EndArray();
}

void writePointers(json::Writer& jw, std::string_view key,
                   const std::vector<const RegAttribute*>& a) {
  jw.Key(key);
  jw.BeginArray();
  for (const RegAttribute* x : a) jw.Pair(x->Key(), x->RawValue());
  jw.EndArray();
}

void ChangesState::writeChange(uint32_t path, bool before, bool after,
                               const std::vector<RegAttribute>& old,
                               const std::vector<RegAttribute>& now) {
  if (!mnts.empty() && !MaintainedBy(old, mnts) && !MaintainedBy(now, mnts)) return;
  AttributeDiff diff;
  if (before && after) {
    diff = DiffAttributes(old, now);
    // The file changed, its attributes did not (line ends, say).
    if (diff.Empty()) return;
  }
  jw.BeginObject();
  jw.Key("object");
  jw.String(ObjectRef(index().Path(path)));
  jw.Key("change");
  jw.String(before && after ? "modified" : after ? "added" : "deleted");
  if (before && after) {
    writePointers(jw, "removed", diff.removed);
    writePointers(jw, "added", diff.added);
  } else {
    writeAttributes(jw, "attributes", after ? now : old);
  }
  jw.EndObject();
}

bool ChangesState::writeBatch() {
  const HistoryIndex& x = index();
  struct Compared {
    uint32_t path;
    bool before, after;
  };
  std::vector<Compared> batch;
  std::vector<std::string> objects;
  std::string old, now;
  while (next < paths.size() && batch.size() < kBatchPaths) {
    const uint32_t p = paths[next++];
    const bool before = x.BlobAt(p, from, old), after = x.BlobAt(p, to, now);
    // Added and deleted again within the range, or back to the same bytes: nothing to show.
    if ((!before && !after) || (before && after && old == now)) continue;
    if (before) objects.push_back(old);
    if (after) objects.push_back(now);
    batch.push_back({p, before, after});
  }
  BlobReader* blobs = RunningBlobs();
  if (!blobs) return false;
  std::vector<std::string> bytes;
  std::vector<BlobReader::Result> got = blobs->Read(objects, bytes);
  if (std::any_of(got.begin(), got.end(),
                  [](BlobReader::Result r) { return r != BlobReader::Result::Found; }))
    return false;
  Arena arena;
  size_t k = 0;
  for (const Compared& c : batch) {
    std::string_view path = x.Path(c.path);
    std::vector<RegAttribute> a, b;
    if (c.before) a = parseAttributes(bytes[k++], path, arena, false);
    if (c.after) b = parseAttributes(bytes[k++], path, arena, false);
    writeChange(c.path, c.before, c.after, a, b);
  }
  return true;
}

bool ChangesState::part(std::string& out) {
  if (!begun) {
    begun = true;
    jw.BeginObject();
    jw.Key("from");
    jw.String(index().Hex(from));
    jw.Key("to");
    jw.String(index().Hex(to));
    jw.Key("changes");
    jw.BeginArray();
  }
  while (!failed && next < paths.size() && buf.size() < kPartSize) {
    if (!writeBatch()) {
      // The status has gone out: the answer ends here, its JSON unfinished, so that no client
      // takes it for the whole.
      log::Error("Failed to read the changes from the history",
                 {{"from", index().Hex(from)}, {"to", index().Hex(to)}});
      failed = true;
      break;
    }
  }
  bool more = !failed && next < paths.size();
  if (!more && !failed) {
    jw.EndArray();
    jw.EndObject();
  }
  std::swap(out, buf);
  buf.clear();
  return more;
}

// The paths changed by the commits after `from` up to `to`, of the types asked for, in the
// order of their texts.
std::vector<uint32_t> changedPaths(const HistoryIndex& x, uint32_t from, uint32_t to,
                                   const std::vector<std::string>& types) {
  std::vector<uint32_t> paths;
  for (uint32_t c = from + 1; c <= to; ++c)
    for (uint32_t e : x.CommitChanges(c)) paths.push_back(EntryIndex(e));
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (!types.empty()) {
    std::erase_if(paths, [&](uint32_t p) {
      std::string_view dir = x.Path(p).substr(0, x.Path(p).find('/'));
      return std::none_of(types.begin(), types.end(),
                          [&](const std::string& t) { return TypeDirectory(t) == dir; });
    });
  }
  std::sort(paths.begin(), paths.end(),
            [&](uint32_t a, uint32_t b) { return x.Path(a) < x.Path(b); });
  return paths;
}

void changesAnswer(http::ResponseWriter& w, http::Request& r) {
  auto snap = SnapshotOr503(w);
  if (!snap) return;
  const HistoryIndex& x = *snap->index;
  uint32_t from = 0, to = 0;
  if (!ResolveRange(w, r, x, from, to)) return;
  std::string hex;
  if (AnswerNotModified(w, r, TagOf(x, to, hex), {r.rawQuery})) return;
  auto st = std::make_shared<ChangesState>();
  st->snapshot = std::move(snap);
  st->from = from;
  st->to = to;
  st->paths = changedPaths(x, from, to, r.QueryValues("type"));
  st->mnts = r.QueryValues("mnt-by");
  // The first part is made before the status goes out, so that git failing at once is a 500.
  std::string first;
  bool more = st->part(first);
  if (st->failed) return http::Error(w, "Failed to read the changes from the history", 500);
  JSONHeaders(w);
  WriteMadeStream(w, r,
                  [st, first = std::move(first), more, sent = false](std::string& out) mutable {
                    if (sent) return st->part(out);
                    sent = true;
                    out.swap(first);
                    return more;
                  });
}

}  // namespace

void changesHandler(http::ResponseWriter& w, http::Request& r) {
  // Reading the versions waits for git: off the event loop.
  w.Defer([&r](http::ResponseWriter& dw) { changesAnswer(dw, r); });
}

}  // namespace morvane
