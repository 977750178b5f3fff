// /api/history/{type}/{name} and /api/history/{type}/{name}/{commit}, with the helpers the
// history endpoints share.
#include <chrono>

#include "history/service.hpp"
#include "platform/json.hpp"
#include "registry/current.hpp"
#include "registry/object_file.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

// Indexing a large history takes a few seconds.
constexpr std::chrono::seconds kRetryAfter{5};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

WallTime wallTime(int64_t unixSeconds) {
  WallTime t;
  t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
  return t;
}

// The path below the data directory of the object type/name, or false after a 404.
bool objectPath(http::ResponseWriter& w, const HistoryIndex& index, std::string_view type,
                std::string_view name, uint32_t& out) {
  // The index knows files by directory, the request by type, so the type is translated before the
  // search; the 404 repeats the name as the request gave it.
  std::string path(TypeDirectory(type));
  path.append("/").append(name);
  if (index.FindPath(path, out)) return true;
  http::Error(w, "No history of '" + std::string(type) + "/" + std::string(name) + "' found", 404);
  return false;
}

void versionsAnswer(http::ResponseWriter& w, http::Request& r) {
  // The snapshot is held until the answer is written: index refers into it, and the indexer may
  // publish another one meanwhile.
  auto snap = SnapshotOr503(w);
  if (!snap) return;
  const HistoryIndex& index = *snap->index;
  uint32_t path = 0;
  if (!objectPath(w, index, r.Var("type"), r.Var("name"), path)) return;
  std::string hex;
  // A new commit can add a version to the list, so the validators are those of the last commit
  // indexed. Commits() - 1 cannot wrap, because SnapshotOr503 turns an empty index away.
  if (AnswerNotModified(w, r, TagOf(index, index.Commits() - 1, hex))) return;
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("object");
  jw.String(std::string(r.Var("type")) + "/" + std::string(r.Var("name")));
  jw.Key("versions");
  jw.BeginArray();
  auto changes = index.PathChanges(path);
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const uint32_t c = EntryIndex(*it);
    const CommitInfo& info = index.Commit(c);
    jw.BeginObject();
    jw.Key("commit");
    jw.String(index.Hex(c));
    jw.Key("time");
    jw.Time(wallTime(info.time));
    jw.Key("author");
    // The author is asked for by commit and path, unlike the committer and subject, which come
    // from the commit alone.
    jw.String(index.ChangeAuthor(c, path));
    jw.Key("committer");
    jw.String(index.Text(info.committer));
    jw.Key("subject");
    jw.String(index.Text(info.subject));
    jw.Key("change");
    jw.String(ChangeName(EntryKind(*it)));
    jw.EndObject();
  }
  jw.EndArray();
  jw.EndObject();
  JSONHeaders(w);
  WriteMade(w, r, out);
}

void versionAnswer(http::ResponseWriter& w, http::Request& r) {
  auto snap = SnapshotOr503(w);
  if (!snap) return;
  const HistoryIndex& index = *snap->index;
  std::string_view type = r.Var("type"), name = r.Var("name");
  uint32_t path = 0, c = 0;
  // What the index can answer comes first, the 404 and 304 answers included; the blob is read
  // last, because that step waits for git.
  if (!objectPath(w, index, type, name, path)) return;
  if (!ResolveCommit(w, index, r.Var("commit"), c)) return;
  std::string ref = std::string(type) + "/" + std::string(name);
  // The commit need not be one that changed the object; what counts is whether the object is there
  // at that commit.
  if (!index.ExistsAt(path, c))
    return http::Error(w, "'" + ref + "' does not exist in commit " + index.Hex(c), 404);
  // The version of a commit never changes: its validators are the commit's own.
  std::string hex;
  if (AnswerNotModified(w, r, TagOf(index, c, hex))) return;
  // The arena holds the texts that the attributes refer to, so it must live until they are written
  // to out.
  Arena arena;
  std::vector<RegAttribute> attrs;
  // Existence was settled above, so a Missing blob is a failure here just as Failed is, and
  // answers 500 instead of 404.
  if (ReadVersion(index, c, path, arena, attrs) != BlobReader::Result::Found)
    return http::Error(w, "Failed to read '" + ref + "' from the history", 500);
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key(ref);
  jw.BeginArray();
  // An array of pairs keeps repeated keys such as mnt-by apart and in order, which a JSON object
  // does not promise.
  for (const RegAttribute& a : attrs) jw.Pair(a.Key(), a.RawValue());
  jw.EndArray();
  jw.EndObject();
  JSONHeaders(w);
  WriteMade(w, r, out);
}

}  // namespace

void AnswerNotIndexed(http::ResponseWriter& w, std::string_view message) {
  WriteNotReady(w, message, kRetryAfter);
}

std::shared_ptr<const HistorySnapshot> SnapshotOr503(http::ResponseWriter& w) {
  HistoryIndexer* x = RunningIndexer();
  auto snap = x ? x->Current() : nullptr;
  // An index without commits counts as not ready, so callers may rely on at least one commit. On
  // null the answer is already written and the caller must just return.
  if (!snap || snap->index->Commits() == 0) {
    AnswerNotIndexed(w, "history not indexed yet");
    return nullptr;
  }
  return snap;
}

bool ResolveCommit(http::ResponseWriter& w, const HistoryIndex& index, std::string_view text,
                   uint32_t& out) {
  bool hex = text.size() >= 7 && text.size() <= 64;
  // One bad character leaves hex false for good: abc12 fails by its length, abcdefg by its g, and
  // abcdef0 passes.
  for (char c : text) hex = hex && isHexDigit(c);
  std::string quoted = "'" + std::string(text) + "'";
  if (!hex) {
    http::Error(w, quoted + " is not a commit hash (7 to 64 hexadecimal digits)", 400);
    return false;
  }
  switch (index.FindCommit(text, out)) {
    case HistoryIndex::Found::Yes:
      return true;
    case HistoryIndex::Found::Ambiguous:
      http::Error(w, "Commit " + quoted + " is ambiguous: give more digits", 400);
      return false;
    case HistoryIndex::Found::No:
      break;
  }
  http::Error(w, "No commit " + quoted + " on the first-parent line of the loaded branch", 404);
  return false;
}

namespace {

// `to` when given, otherwise the loaded commit; false after answering.
bool resolveTo(http::ResponseWriter& w, const http::Request& r, const HistoryIndex& x,
               uint32_t& out) {
  std::string_view text = r.Var("to");
  if (!text.empty()) return ResolveCommit(w, x, text, out);
  auto reg = CurrentRegistry();
  // The registry and the index advance separately, so the loaded commit may not be indexed yet.
  // That is a 503 and not a 404, since a later try can succeed.
  if (reg && !reg->Commit.empty() && x.FindCommit(reg->Commit, out) == HistoryIndex::Found::Yes)
    return true;
  AnswerNotIndexed(w, "history not indexed up to the loaded commit yet");
  return false;
}

}  // namespace

bool ResolveRange(http::ResponseWriter& w, const http::Request& r, const HistoryIndex& x,
                  uint32_t& from, uint32_t& to) {
  // The first failure ends the line, so a request with two bad commits still gets one answer, the
  // one about from.
  if (!ResolveCommit(w, x, r.Var("from"), from) || !resolveTo(w, r, x, to)) return false;
  // Commit numbers grow along the line, so the lower number is the ancestor; from equal to to is
  // allowed.
  if (from <= to) return true;
  http::Error(
      w,
      "Commit " + x.Hex(from) + " is not an ancestor of " + x.Hex(to) + " on the first-parent line",
      400);
  return false;
}

DataTag TagOf(const HistoryIndex& index, uint32_t c, std::string& hexStore) {
  // The hash is kept in the caller's string so that a tag referring to it stays valid after the
  // return; hexStore should live as long as the tag.
  hexStore = index.Hex(c);
  return {.commit = hexStore, .commitTime = index.Commit(c).time};
}

BlobReader::Result ReadVersion(const HistoryIndex& index, uint32_t c, uint32_t path, Arena& arena,
                               std::vector<RegAttribute>& out) {
  BlobReader* blobs = RunningBlobs();
  if (!blobs) return BlobReader::Result::Failed;
  std::string object, bytes;
  if (!index.BlobAt(path, c, object)) return BlobReader::Result::Missing;
  BlobReader::Result got = blobs->Read(object, bytes);
  // bytes ends with this function, hence the arena for the texts. On any other result out stays as
  // it was.
  if (got == BlobReader::Result::Found)
    out = parseAttributes(bytes, index.Path(path), arena, false);
  return got;
}

std::string ObjectRef(std::string_view path) {
  // The path must contain a slash: without one, substr(slash) would start past the end and throw.
  size_t slash = path.find('/');
  return std::string(DirectoryType(path.substr(0, slash))) + std::string(path.substr(slash));
}

void versionsHandler(http::ResponseWriter& w, http::Request& r) {
  versionsAnswer(w, r);
}

void versionHandler(http::ResponseWriter& w, http::Request& r) {
  // Reading the file from git waits for another process: off the event loop.
  w.Defer([&r](http::ResponseWriter& dw) { versionAnswer(dw, r); });
}

}  // namespace morvane
