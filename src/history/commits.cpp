// /api/commits: the newest commits of the first-parent line with the counts of the object files
// each added, modified and deleted, so that a page of recent changes can list them without
// knowing a commit to start from.
#include <charconv>
#include <chrono>

#include "history/service.hpp"
#include "platform/json.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

constexpr uint32_t kDefaultLimit = 50;
constexpr uint32_t kMaxLimit = 1000;

// The `limit` parameter: 1 to 1000, 50 when absent; false after answering 400.
bool limitOf(http::ResponseWriter& w, const http::Request& r, uint32_t& out) {
  out = kDefaultLimit;
  std::vector<std::string> given = r.QueryValues("limit");
  if (given.empty()) return true;
  const std::string& text = given.back();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && end == text.data() + text.size() && out >= 1 && out <= kMaxLimit)
    return true;
  http::Error(w, "'" + text + "' is not a limit (a number from 1 to 1000)", 400);
  return false;
}

void writeCommit(json::Writer& jw, const HistoryIndex& index, uint32_t c) {
  const CommitInfo& info = index.Commit(c);
  uint32_t counts[3] = {0, 0, 0};
  for (uint32_t e : index.CommitChanges(c)) ++counts[static_cast<int>(EntryKind(e))];
  jw.BeginObject();
  jw.Key("commit");
  jw.String(index.Hex(c));
  jw.Key("parent");
  if (c > 0)
    jw.String(index.Hex(c - 1));
  else
    jw.Null();
  WallTime t;
  t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(info.time));
  jw.Key("time");
  jw.Time(t);
  jw.Key("author");
  jw.String(index.Text(info.author));
  jw.Key("committer");
  jw.String(index.Text(info.committer));
  jw.Key("subject");
  jw.String(index.Text(info.subject));
  jw.Key("added");
  jw.Uint(counts[static_cast<int>(ChangeKind::Added)]);
  jw.Key("modified");
  jw.Uint(counts[static_cast<int>(ChangeKind::Modified)]);
  jw.Key("deleted");
  jw.Uint(counts[static_cast<int>(ChangeKind::Deleted)]);
  jw.EndObject();
}

}  // namespace

void commitsHandler(http::ResponseWriter& w, http::Request& r) {
  auto snap = SnapshotOr503(w);
  if (!snap) return;
  const HistoryIndex& index = *snap->index;
  uint32_t limit = 0;
  if (!limitOf(w, r, limit)) return;
  // `before` pages back: the commits older than the one named.
  uint32_t end = index.Commits();
  std::vector<std::string> before = r.QueryValues("before");
  if (!before.empty() && !ResolveCommit(w, index, before.back(), end)) return;
  std::string hex;
  // `limit` and `before` choose the commits shown, so they are part of the entity-tag.
  if (AnswerNotModified(w, r, TagOf(index, index.Commits() - 1, hex), {r.rawQuery})) return;
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("total");
  jw.Uint(index.Commits());
  jw.Key("commits");
  jw.BeginArray();
  for (uint32_t n = 0; n < limit && end > 0; ++n) writeCommit(jw, index, --end);
  jw.EndArray();
  jw.EndObject();
  JSONHeaders(w);
  WriteMade(w, r, out);
}

}  // namespace morvane
